/*
 * Runs one stream's download module from construction to teardown. The constructor seeds the
 * timers and the LAN rank, start makes the NAT module, the time server client and the log server
 * client, and each step runs the checks that are due, steps every client and polls the NAT module.
 * The first time server answer that carries a public address opens the peer listener, initialises
 * NAT, asks for a UPnP mapping and creates the tracker; every answer enters its segment lines into
 * storage. Socket events are routed by conn_type: peer connections go to the pending and ready
 * peer maps, and all other kinds go to the client that owns them. module_phase_ becomes 1 at the
 * first answer, 2 when the NAT type arrives (unless it is already 4) and 4 at the first non-empty
 * peer list, and task_check picks its work from that phase.
 */
#include "module/download_module.h"

#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "peers/log_server.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "shared/coding.h"
#include "module/storage.h"

namespace livepeer {
namespace {

// "ip[:port]" with the host a dotted quad; anything else leaves 0.0.0.0 and `default_port`.
void parse_address(const std::string& text, uint16_t default_port, uint32_t& ip, uint16_t& port) {
  ip = 0;
  port = default_port;
  uint32_t i;
  uint16_t p;
  if (parse_ip_port(text, default_port, i, p)) {
    ip = i;
    port = p;
  }
}

// Optional sign, then digits up to the first non-digit (wrapping, as the peers never send such
// values). "-1" is -1.
int64_t parse_signed(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // Example: "-12" sets negative, parse_u64 reads 12, and 0 - 12 wraps to 2^64 - 12, which casts
  // back to -12. "+5" gives 5.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const uint64_t v = parse_u64(text.substr(i));
  return int64_t(negative ? 0 - v : v);
}

// Lines separated by "\n" only; the text after the last "\n" is a line when it is not empty.
class line_reader {
 public:
  explicit line_reader(std::string_view text) : rest_(text) {}
  // Example: "a\nb" yields "a" and then "b"; "a\n" yields only "a"; "\n\n" yields two empty lines.
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const size_t nl = rest_.find('\n');
    line = rest_.substr(0, nl);
    // Without a newline the whole rest is the line and is consumed, so the next call returns
    // false.
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// The value after `key` in `line`; false when the line lacks the key.
bool value_after(std::string_view line, std::string_view key, std::string_view& value) {
  // The key may sit anywhere in the line, not only at its start, and the value runs to the end of
  // the line.
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  value = line.substr(at + key.size());
  return true;
}

// Copies at most 32 bytes and adds no terminator; bytes after a shorter id keep what dst held,
// which is zero in a cleared record.
void copy_id(uint8_t* dst, const std::string& id) {
  const size_t n = id.size() < 32 ? id.size() : 32;
  std::memcpy(dst, id.data(), n);
}

}  // namespace

C_download_module::C_download_module(const create_params& params, download_env env)
    : params_(params), env_(std::move(env)), transfer_ids_(env_.clock) {
  // Fills the empty members before any of them is used below.
  env_.complete();
  const uint32_t now = tick();
  // Intervals in ms: peers 20 s, connections 3 s, runtime check 100 ms, log report 1 s.
  // on_parameters later replaces the first three.
  timers_.set("peers_update", now, 20000);
  timers_.set("connection_update", now, 3000);
  timers_.set("runtime_check", now, 100);
  timers_.set("log_report", now, 1000);
  // Until the first answer resets it, the start time and the HTTP delay count from construction.
  first_answer_tick_ = now;
  uint32_t draw;
  if (env_.random) {
    draw = env_.random();
  } else {
    std::minstd_rand generator(now);
    draw = uint32_t(generator());
  }
  // A rank from 0 to 9 (a draw of 1234567 gives 7), which is handed to every peer session.
  lan_rank_ = uint16_t(draw % 10);
}

C_download_module::~C_download_module() {
  // Teardown order: logging and HTTP work first, then the clients and storage, then the listener,
  // the peer contexts, the UPnP mapping and finally the NAT module, through which every close
  // above goes.
  log_server_.reset();
  meta_data_.reset();
  meta_size_ = 0;
  http_tasks_.clear();
  http_jobs_.clear();
  source_.reset();
  tracker_.reset();
  time_server_.reset();
  storage_.reset();
  if (listen_conn_ && nat_) nat_->close(listen_conn_);
  listen_conn_ = 0;
  while (!ready_peers_.empty()) close_peer(ready_peers_.begin()->first);
  while (!pending_peers_.empty()) close_peer(pending_peers_.begin()->first);
  if (upnp_mapping_ && params_.upnp_gateway) params_.upnp_gateway->unmap_port(upnp_mapping_);
  upnp_mapping_ = 0;
  nat_.reset();
}

uint32_t C_download_module::tick() const {
  // Without an injected clock the platform tick is used.
  return env_.clock ? env_.clock->tick_ms() : platform::GetTickCount();
}

int64_t C_download_module::unix_now() const {
  return env_.clock ? env_.clock->unix_seconds() : platform::unix_time();
}

int32_t C_download_module::setting(const char* section, const char* key, int32_t def) const {
  const C_config_session* s = config_.get_section(section);
  return s ? s->get_int(key, def) : def;
}

// The first call for a name is due at once and stores now. Later calls are due once interval ms
// have passed. The unsigned difference survives tick wrap: a last value of 0xFFFFFFF0 and now of
// 0x10 give 32 ms. The interval is read on every call, so new parameters apply at once.
bool C_download_module::step_due(const char* name, const char* key, uint32_t now) {
  const uint32_t interval = uint32_t(setting("download_info", key, kDefaultStepInterval));
  auto it = step_timers_.find(name);
  if (it == step_timers_.end()) {
    step_timers_.emplace(name, now);
    return true;
  }
  if (uint32_t(now - it->second) < interval) return false;
  it->second = now;
  return true;
}

bool C_download_module::start(I_data_recver* sink) {
  sink_ = sink;
  // The NAT module is made only once; when it cannot be made, start still reports success but
  // creates no servers and the module stays in phase 0.
  if (!nat_) nat_.reset(env_.make_nat_module(this));
  if (!nat_) return true;
  uint32_t ip;
  uint16_t port;
  if (!time_server_) {
    parse_address(params_.time_server, kTimeServerPort, ip, port);
    time_server_.reset(env_.make_time_server(ids(), ip, port, nat_.get(), this));
  }
  if (!log_server_) {
    parse_address(params_.log_server, kLogServerPort, ip, port);
    const std::string address = dotted_quad_text(ip) + ":" + std::to_string(port);
    log_server_.reset(env_.make_log_server(address, nat_.get()));
  }
  return true;
}

bool C_download_module::step() {
  const uint32_t now = tick();
  // Each check has its own step timer (20 ms by default). The clients step on every pass, and the
  // result is that of the NAT poll, or false without a NAT module.
  if (step_due("task", "task_check_interval", now)) task_check(now);
  if (step_due("peer", "peer_check_interval", now)) send_handshakes(now);
  if (time_server_) time_server_->step();
  if (tracker_) tracker_->step();
  if (source_) source_->step();
  if (storage_) storage_->step();
  if (log_server_) log_server_->step();
  if (step_due("lan", "lan_check_interval", now)) lan_check();
  activity_.trim_all();
  return nat_ ? nat_->poll() : false;
}

void C_download_module::task_check(uint32_t now) {
  if (tracker_) log_tick(now);
  // Phase 0 does nothing. Phases 1 and 2 work from the HTTP source alone; phase 4 adds peer
  // connects, the HTTP decision and peer queries.
  switch (module_phase_) {
    case 1:
    case 2:
      meta_check(now);
      // Example: with a first answer at tick 5000 and the default of 2000, HTTP scheduling starts
      // at the first task check after tick 7000, because the test is strictly greater.
      if (uint32_t(now - first_answer_tick_) >
          uint32_t(setting("download_info", "first_http_check_time", 2000)))
        http_schedule(now);
      task_drop(now);
      feed_next_segment(now);
      runtime_check(now);
      break;
    case 4:
      meta_check(now);
      feed_next_segment(now);
      task_drop(now);
      connect_peers(now);
      http_decision(now);
      peer_query_round(now);
      runtime_check(now);
      break;
    default:
      break;
  }
}

void C_download_module::log_tick(uint32_t now) {
  // A record is made only once a log server exists and the 1 s log_report timer is due.
  if (!log_server_ || !timers_.due("log_report", now)) return;
  runtime_info record;
  record.clear();
  runtime_output out;
  out.record = &record;
  fill_runtime_info(out);
  // The log server reads entries after the record when the u32 at 202 says so; it is 0 here.
  uint8_t area[kLogArea] = {};
  std::memcpy(area, record.bytes, runtime_info::kSize);
  log_server_->set_record(area);
}

void C_download_module::runtime_check(uint32_t now) {
  if (!timers_.due("runtime_check", now)) return;
  sent_.rate();
  // The peak peer download rate is only ever raised here, never lowered.
  const int64_t rate = peer_down_.rate(now);
  if (rate > counters_.get(counter_names::kMaxP2pBw)) counters_.set(counter_names::kMaxP2pBw, rate);
}

void C_download_module::fill_runtime_info(runtime_output& out) {
  // With no storage or no record nothing is written, so a cleared record stays zero.
  if (!storage_ || !out.record) return;
  runtime_info& r = *out.record;
  const uint32_t now = tick();
  own_.encode(r.bytes + runtime_info::kOwnRecord);
  copy_id(r.bytes + runtime_info::kProgramId, params_.program_id);
  copy_id(r.bytes + runtime_info::kStreamId, params_.stream_id);
  r.set_runtime_info_version(runtime_info::kRecordVersion);
  const char* core = params_.system ? params_.system->get("core_version") : nullptr;
  r.set_core_version(core ? uint16_t(parse_u64(trim_blanks(core))) : 0);
  r.set_first_answer_tick(first_answer_tick_);
  r.set_start_times(now - first_answer_tick_);
  // Play time stays 0 until a segment has been fed.
  r.set_play_times(first_feed_tick_ ? now - first_feed_tick_ : 0);
  uint32_t local = 0;
  // Ready peers that share our public address count as local; the same number is reported as LAN
  // peers once a tracker exists.
  for (const auto& [conn, ctx] : ready_peers_)
    if (ctx->remote.public_ip == own_.public_ip) ++local;
  r.set_local_peers(local);
  r.set_online_users(tracker_ ? tracker_->all_peers_count() : 0);
  r.set_active_peers(tracker_ ? uint32_t(ready_peers_.size()) : 0);
  r.set_lan_peers(tracker_ ? local : 0);
  const int64_t all = counters_.get(counter_names::kAllDownFiles);
  const int64_t http = counters_.get(counter_names::kHttpDownFiles);
  r.set_all_finished_files(uint32_t(all));
  r.set_http_finished_files(uint32_t(http));
  // P2P files are derived as all finished files minus the HTTP ones.
  r.set_p2p_finished_files(uint32_t(all - http));

  const int32_t held = storage_->count();
  std::vector<int64_t> starts(held > 0 ? size_t(held) : 0);
  // A negative count gives an empty list, and only the entries that list_starts actually returned
  // are read.
  const int32_t listed_all = held > 0 ? storage_->list_starts(starts.data(), held) : 0;
  uint32_t incomplete = 0;
  for (int32_t i = 0; i < listed_all; ++i)
    if (!is_complete(storage_->get(starts[size_t(i)]))) ++incomplete;
  r.set_un_down_files(incomplete);

  r.set_p2p_up_size(uint64_t(counters_.get(counter_names::kUpSize)));
  r.set_p2p_down_size(uint64_t(counters_.get(counter_names::kPeerDownSize)));
  r.set_http_down_size(uint64_t(counters_.get(counter_names::kHttpDownSize)));
  r.set_max_http_bw(uint32_t(counters_.get(counter_names::kMaxHttpBw)));
  r.set_max_p2p_down_bw(uint32_t(counters_.get(counter_names::kMaxP2pBw)));
  // The peak as it stood: the rate read below may raise it.
  r.set_max_p2p_up_bw(sent_.peak());
  r.set_curr_http_bw(http_down_.rate(now));
  r.set_curr_p2p_down_bw(peer_down_.rate(now));
  r.set_curr_p2p_up_bw(sent_.rate());
  r.set_curr_http_task(uint32_t(http_jobs_.size()));
  r.set_curr_peer_task(uint32_t(peer_requests_.size()));
  r.set_play_buffer_times(sink_ ? uint32_t(sink_->stream_stat(ids())) : 0);
  r.set_play_stop_times(0);

  // At most 100 entries are reported; bit i % 32 is used, so entries 0, 32, 64 and 96 share bit 0.
  const int32_t listed = listed_all < kMaxListedSegments ? listed_all : kMaxListedSegments;
  out.count = uint32_t(listed);
  out.bitmap = 0;
  for (int32_t i = 0; i < listed; ++i) {
    if (!is_complete(storage_->get(starts[size_t(i)]))) continue;
    out.bitmap |= 1u << (i % 32);
    platform::debug_printf("\r\nfile count : %d\r\n", int(out.count));
  }
}

void C_download_module::on_time_answer(const char* text, uint32_t length, bool own_port) {
  if (!text) return;
  // The text is read up to its first NUL or `length` bytes, whichever comes first.
  const std::string_view body(text, strnlen(text, length));
  const size_t nl = body.find('\n');
  if (nl == std::string_view::npos) {
    platform::out_printf("time answer of %s without a line feed ignored\n", params_.stream_id.c_str());
    return;
  }
  std::string_view first = body.substr(0, nl);
  if (first.size() < 8) {
    platform::out_printf("time answer of %s with a short first line ignored\n",
                         params_.stream_id.c_str());
    return;
  }
  // The first 8 characters of the first line are dropped, and after trimming the blanks the rest
  // must be a dotted quad.
  first.remove_prefix(8);
  while (!first.empty() && is_blank(first.back())) first.remove_suffix(1);
  if (!is_dotted_quad(first)) {
    platform::out_printf("time answer of %s without an address ignored\n", params_.stream_id.c_str());
    return;
  }
  const uint32_t public_ip = dotted_quad_value(first);
  // Setup runs while no tracker exists, so when make_tracker returns null the next answer runs it
  // again. The segment lines are read on every answer.
  if (!tracker_) first_answer_setup(public_ip, own_port, tick());
  read_segment_lines(body.substr(nl + 1));
}

void C_download_module::first_answer_setup(uint32_t public_ip, bool own_port, uint32_t now) {
  const uint32_t local_ip = time_server_ ? time_server_->local_ip() : 0;
  // With no time server the local address is 0.
  const std::array<uint8_t, 8> mac = env_.adapter_mac(local_ip);

  // A port someone answers on is skipped without trying to listen: on this system a listener
  // could share it.
  uint16_t port = 0;
  // p is 32-bit so the loop can pass 65535 and end. Without a NAT module no port is tried and port
  // stays 0.
  for (uint32_t p = kFirstPeerPort; nat_ && p <= 65535; ++p) {
    if (env_.port_taken(uint16_t(p))) continue;
    const conn_t c = nat_->listen(uint16_t(p));
    if (c) {
      listen_conn_ = c;
      port = uint16_t(p);
      break;
    }
  }
  if (!port)
    platform::out_printf("no peer port from %d up could be listened on; %s runs without one\n",
                         int(kFirstPeerPort), params_.stream_id.c_str());

  peer_id id;
  id.ip = public_ip;
  id.port = port;
  // Only the first 6 of the 8 bytes hold the hardware address.
  std::memcpy(id.mac, mac.data(), 6);

  nat_servers servers;
  parse_address(params_.broker, 0, servers.broker_ip, servers.broker_port);
  parse_address(params_.dts, 0, servers.dts_ip, servers.dts_port);

  own_.id = id;
  own_.public_ip = public_ip;
  own_.broker_ip = servers.broker_ip;
  own_.broker_port = servers.broker_port;
  own_.local_ip = local_ip;
  // The flag is shared by the service; it is only ever set to true here.
  bool& public_is_local = *env_.public_is_local;
  if (public_ip == local_ip) public_is_local = true;
  // Example: a local address equal to INADDR_LOOPBACK with either flag set makes local equal
  // public, so behind_nat is false and the type becomes 'R'.
  if (local_ip == INADDR_LOOPBACK && (public_is_local || own_port)) own_.local_ip = public_ip;
  const bool behind_nat = own_.public_ip != own_.local_ip;
  // What peers read from the tracker before the NAT test answers: unknown behind NAT, reachable
  // otherwise. Left at 0, the type table would let every peer try the broker toward this one.
  own_.nat_type = uint8_t(behind_nat ? 'U' : 'R');
  if (nat_) nat_->init(id, public_ip, own_.local_ip, servers, behind_nat);
  // Without a listener there is no port to forward.
  if (behind_nat && port && params_.upnp_gateway)
    upnp_mapping_ = params_.upnp_gateway->map_port(port, 1, this);

  module_phase_ = 1;
  // Resetting the tick makes the HTTP delay in task_check count from this answer.
  first_answer_tick_ = now;
  uint32_t tracker_ip;
  uint16_t tracker_port;
  parse_address(params_.tracker, 0, tracker_ip, tracker_port);
  tracker_.reset(env_.make_tracker(ids(), tracker_ip, tracker_port, nat_.get(), this));
  // The own record enters known_peers_ and reaches the tracker that was just made.
  announce_own_record();
}

void C_download_module::announce_own_record() {
  // Only the record is overwritten; the entry's conn is left as it was. This runs again whenever
  // the NAT type changes.
  known_peer& entry = known_peers_[own_.id];
  entry.record = own_;
  announced_id_ = own_.id;
  if (tracker_) tracker_->set_record(own_);
}

void C_download_module::read_segment_lines(std::string_view rest) {
  line_reader lines(rest);
  std::string_view line, value;
  // The header lines must come in order: server_time=, path=, count=. The first one missing ends
  // the read.
  if (!lines.next(line) || !value_after(line, "server_time=", value)) return;
  const int64_t server_time = parse_signed(value);
  const int64_t local_time = unix_now();
  if (!lines.next(line) || !value_after(line, "path=", value)) return;
  if (source_path_.empty()) {
    const size_t slash = value.rfind('/');
    // Kept from the first answer only. Example: "/live/a/seg.ts" gives "/live/a/"; a value without
    // a slash is kept whole.
    source_path_ = std::string(slash == std::string_view::npos ? value : value.substr(0, slash + 1));
  }
  if (!lines.next(line) || !value_after(line, "count=", value)) return;
  const uint64_t count = parse_u64(value);
  // Reads at most count lines and stops early when the text runs out.
  for (uint64_t i = 0; i < count && lines.next(line); ++i)
    read_segment_line(line, server_time, local_time);
}

void C_download_module::read_segment_line(std::string_view line, int64_t server_time,
                                          int64_t local_time) {
  bool has_create = false, has_start = false;
  int64_t create_time = 0, start_frame = 0;
  while (!line.empty()) {
    const size_t amp = line.find('&');
    const std::string_view item = line.substr(0, amp);
    line.remove_prefix(amp == std::string_view::npos ? line.size() : amp + 1);
    const size_t eq = item.find('=');
    // Items without '=' are skipped. Keys match without regard to case, and a repeated key keeps
    // its last value.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (iequals(key, "create_time")) {
      has_create = true;
      create_time = parse_signed(value);
    } else if (iequals(key, "start_frame")) {
      has_start = true;
      start_frame = parse_signed(value);
    }
    // end_frame, count and rate are sent but not used.
  }
  // Both fields are required, and a start frame of -1 or a create time of 0 drops the line.
  if (!has_create || !has_start || start_frame == -1 || create_time == 0) return;
  // Storage is made at the first valid line; when it cannot be made, each later line tries again.
  if (!storage_) storage_.reset(env_.make_storage());
  if (!storage_) return;
  // Moves the server's create time onto the local clock: local 1000, server 990 and create 985
  // give 995. The sum wraps as unsigned and only its low 32 bits are stored.
  const uint64_t time = uint64_t(local_time) + uint64_t(create_time) - uint64_t(server_time);
  storage_->add(start_frame, int32_t(uint32_t(time)));
}

void C_download_module::on_parameters(const char* text) {
  // A null text counts as empty.
  const std::string t = text ? text : "";
  params_.parameter_text = t;
  config_.parse(uint32_t(t.size()), t.c_str());
  activity_.parse(t);
  const uint32_t now = tick();
  const auto seconds = [this](const char* key, int32_t def) {
    // Settings in seconds become ms: peer_get_peer_interval=30 gives 30000. runtime_check_interval
    // is already in ms.
    return uint32_t(int64_t(setting("download_info", key, def)) * 1000);
  };
  timers_.set_interval("peers_update", seconds("peer_get_peer_interval", 20), now);
  timers_.set_interval("connection_update", seconds("connection_check_interval", 3), now);
  timers_.set_interval("runtime_check",
                       uint32_t(setting("download_info", "runtime_check_interval", 100)), now);
  if (sink_) sink_->apply_config(ids(), t);
  if (log_server_) log_server_->set_parameters(t);
  if (source_) source_->set_parameters(t);
}

void C_download_module::on_nat_type(char letter) {
  // Phase 4 is kept; otherwise the phase becomes 2. Re-announcing the record lets the tracker see
  // the new letter.
  if (module_phase_ != 4) module_phase_ = 2;
  own_.nat_type = uint8_t(letter);
  announce_own_record();
}

void C_download_module::on_port_mapped(upnp_mapping_t, uint16_t external_port, bool ok) {
  if (!ok) return;
  own_.upnp_port = external_port;
  const uint32_t external = params_.upnp_gateway ? params_.upnp_gateway->external_ip() : 0;
  // 'P' when the gateway's external address is our public one, else 'S'; with no gateway the
  // external address reads 0.
  own_.upnp_state = external == own_.public_ip ? 'P' : 'S';
  if (tracker_) tracker_->set_record(own_);
}

void C_download_module::on_peers(const uint8_t* records, uint32_t count) {
  if (count == 0 || !records) return;
  // Only the first non-empty list moves to phase 4 and stamps the tick; later lists are only
  // merged.
  if (module_phase_ != 4) {
    module_phase_ = 4;
    peers_known_tick_ = tick();
  }
  merge_peers(records, count);
}

void C_download_module::i_onAccept(conn_t, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                                   uint32_t, uint16_t) {
  accept_peer(s, remote_ip, remote_port);
}

// The server client that owns a connection of this kind; null for peers and unknown kinds.
I_dataHandler* C_download_module::client_for(const conn_ctx* c) const {
  if (!c) return nullptr;
  switch (c->conn_type) {
    case kConnTracker:
      return tracker_.get();
    case kConnTimeServer:
      return time_server_.get();
    case kConnHttpSource:
      return source_.get();
    case kConnLogServer:
      return log_server_.get();
    default:
      return nullptr;
  }
}

void C_download_module::i_onConnect(socket_t s, conn_t pending, void* ctx) {
  conn_ctx* c = as_ctx(ctx);
  // Peer connects go to peer_connect_result. An unknown context has its pending connection and its
  // socket closed here.
  if (c && c->conn_type == kConnPeer) {
    peer_connect_result(s, pending, static_cast<peer_context*>(c));
    return;
  }
  if (I_dataHandler* target = client_for(c)) {
    target->i_onConnect(s, pending, ctx);
    return;
  }
  if (nat_) nat_->close(pending);
  if (s >= 0) ::close(s);
}

bool C_download_module::i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) {
  // Every received byte is counted before routing, even for an unknown context; HTTP bytes are
  // also metered before the source sees them.
  all_recv_.add(len);
  conn_ctx* context = as_ctx(ctx);
  if (!context) return false;
  if (context->conn_type == kConnPeer) return peer_data(c, data, len, static_cast<peer_context*>(context));
  if (context->conn_type == kConnHttpSource) http_down_.add(len);
  I_dataHandler* target = client_for(context);
  return target ? target->i_onData(c, data, len, ctx) : false;
}

void C_download_module::i_onBreak(conn_t c, void* ctx) {
  conn_ctx* context = as_ctx(ctx);
  // Peer breaks close the context; a break with no owning client closes the connection.
  if (context && context->conn_type == kConnPeer) {
    close_peer(c);
    return;
  }
  if (I_dataHandler* target = client_for(context))
    target->i_onBreak(c, ctx);
  else if (nat_)
    nat_->close(c);
}

void C_download_module::i_onSent(conn_t c, void* ctx) {
  // Sent events of peer connections are not forwarded.
  if (I_dataHandler* target = client_for(as_ctx(ctx))) target->i_onSent(c, ctx);
}

std::unique_ptr<peer_context> C_download_module::new_peer_context(bool outgoing) {
  // nothrow allocation: a failure of either the context or its session yields null.
  std::unique_ptr<peer_context> ctx(new (std::nothrow) peer_context);
  if (!ctx) return nullptr;
  ctx->session.reset(new (std::nothrow) C_peer_session(this, lan_rank_));
  if (!ctx->session) return nullptr;
  ctx->outgoing = outgoing ? 1 : 0;
  return ctx;
}

void C_download_module::accept_peer(socket_t s, uint32_t remote_ip, uint16_t remote_port) {
  std::unique_ptr<peer_context> ctx = new_peer_context(false);
  // The socket is closed when either the context or the attach fails; an inbound context waits in
  // pending_peers_ until on_peer_ready.
  const conn_t c = ctx && nat_ ? nat_->attach_socket(s, as_void(ctx.get()), 0) : 0;
  if (!c) {
    if (s >= 0) ::close(s);
    return;
  }
  ctx->connected = 1;
  ctx->remote_ip = remote_ip;
  ctx->remote_port = remote_port;
  ctx->conn = c;
  ctx->connect_tick = tick();
  // false marks the session as inbound; its peer id is taken from the remote record at handshake.
  ctx->session->start(ids(), own_, ctx.get(), false);
  pending_peers_[c] = std::move(ctx);
}

void C_download_module::peer_connect_result(socket_t s, conn_t pending, peer_context* ctx) {
  auto it = pending_peers_.find(pending);
  // A connect result whose pending entry is gone or holds another context only has its socket
  // closed.
  if (it == pending_peers_.end() || it->second.get() != ctx) {
    if (s >= 0) ::close(s);
    return;
  }
  std::unique_ptr<peer_context> owned = std::move(it->second);
  pending_peers_.erase(it);
  // A negative socket means the connect itself failed.
  const conn_t c = s >= 0 && nat_ ? nat_->attach_socket(s, as_void(ctx), 0) : 0;
  if (!c) {
    // A failed attach counts as a failed connect.
    if (s >= 0) ::close(s);
    // owned still holds the context here, so ctx->id is valid; the context is freed on return.
    connect_failed(ctx->id, pending);
    return;
  }
  ctx->conn = c;
  ctx->connected = 1;
  ctx->connect_tick = tick();
  // The context is re-keyed from the pending handle to the attached connection, and the known
  // entry follows it.
  pending_peers_[c] = std::move(owned);
  if (ctx->outgoing) {
    auto known = known_peers_.find(ctx->id);
    if (known != known_peers_.end() && known->second.conn == pending) known->second.conn = c;
  }
}

bool C_download_module::peer_data(conn_t c, const uint8_t* data, uint32_t len, peer_context* ctx) {
  peer_down_.add(len);
  // The session is never deleted inside its own on_data: a fault is read afterwards, and only
  // then is the context closed.
  if (ctx->session) ctx->session->on_data(data, len);
  // A missing session or a non-zero error code closes the peer.
  if (ctx->session && ctx->session->error_code() == 0) return true;
  close_peer(c);
  return false;
}

void C_download_module::send_handshakes(uint32_t now) {
  // Handshakes are resent on every peer step to the ready peers and to every pending peer that is
  // connected.
  for (auto& [c, ctx] : ready_peers_) ctx->session->send_handshake();
  std::vector<conn_t> overdue;
  for (auto& [c, ctx] : pending_peers_) {
    if (!ctx->connected) continue;
    ctx->session->send_handshake();
    // Example: connected at tick 1000, the peer is overdue from tick 11000. Closing is deferred
    // because close_peer erases from the map being walked.
    if (uint32_t(now - ctx->connect_tick) >= kHandshakeDeadline) overdue.push_back(c);
  }
  for (conn_t c : overdue) {
    platform::out_printf("peer %s:%d of %s closed: no handshake within %u ms\n",
                         dotted_quad_text(pending_peers_.at(c)->remote_ip).c_str(),
                         int(pending_peers_.at(c)->remote_port), params_.stream_id.c_str(),
                         unsigned(kHandshakeDeadline));
    close_peer(c);
  }
}

void C_download_module::release_known(const peer_id& id, conn_t closed) {
  auto known = known_peers_.find(id);
  // Only an entry that still points at the closed connection is changed.
  if (known == known_peers_.end() || known->second.conn != closed) return;
  known->second.conn = 0;
  // After two peers dialled each other the survivor may be the other connection.
  for (const auto& [c, ctx] : ready_peers_) {
    if (c != closed && ctx->id == id) {
      known->second.conn = c;
      return;
    }
  }
}

void C_download_module::connect_failed(const peer_id& id, conn_t pending) {
  auto known = known_peers_.find(id);
  // Ignored unless the entry's current connection is the one that failed.
  if (known == known_peers_.end() || known->second.conn != pending) return;
  release_known(id, pending);
  // Another connection of the peer that stands is no failure to reach it.
  if (known->second.conn != 0) return;
  known->second.connect_failed = true;
  known->second.failed_tick = tick();
}

void C_download_module::close_peer(conn_t c) {
  // The LAN leader is cleared first so that it never names a closed connection.
  if (activity_.lan_leader == c) activity_.lan_leader = 0;
  auto pending = pending_peers_.find(c);
  if (pending != pending_peers_.end()) {
    std::unique_ptr<peer_context> ctx = std::move(pending->second);
    pending_peers_.erase(pending);
    // A pending inbound context has no known entry to mark.
    if (ctx->outgoing) connect_failed(ctx->id, c);
    if (nat_) nat_->close(c);
    return;
  }
  auto ready = ready_peers_.find(c);
  if (ready == ready_peers_.end()) return;
  std::unique_ptr<peer_context> ctx = std::move(ready->second);
  ready_peers_.erase(ready);
  upload_records& uploads = sent_.records();
  for (auto it = uploads.begin(); it != uploads.end();) {
    // Only uploads still in flight to this peer are dropped.
    if (it->second.in_flight() && it->second.peer == ctx->id)
      it = uploads.erase(it);
    else
      ++it;
  }
  // Undoes the count of queried peers that this connection added.
  if (ctx->peer_flags.get("query_peer")) counters_.add(counter_names::kPeersGet, -1);
  release_known(ctx->id, c);
  if (nat_) nat_->close(c);
}

bool C_download_module::on_peer_ready(peer_context* ctx) {
  auto pending = pending_peers_.find(ctx->conn);
  // The context must still be the pending entry under its connection, otherwise nothing happens.
  if (pending == pending_peers_.end() || pending->second.get() != ctx) return false;
  ctx->remote = ctx->session->remote_record();
  ctx->remote_rank = ctx->session->remote_rank();
  // Inbound contexts take their id from the handshake; outbound ones keep the id they dialled,
  // which also keys a new known entry.
  if (!ctx->outgoing) ctx->id = ctx->remote.id;
  auto known = known_peers_.find(ctx->id);
  if (known == known_peers_.end()) {
    known = known_peers_.emplace(ctx->id, known_peer{}).first;
    known->second.record = ctx->remote;
    known->second.record.id = ctx->id;
  }
  known_peer& entry = known->second;
  if (entry.conn != 0 && entry.conn != ctx->conn) {
    // Two connections between the same two peers: the one the lower peer_id opened survives.
    const bool refuse = ctx->outgoing ? ctx->id < own_.id : own_.id < ctx->id;
    // A refused context stays in pending_peers_ and is not made ready.
    if (refuse) return false;
  } else {
    entry.conn = ctx->conn;
  }
  // Bitmaps go out before the context joins ready_peers_.
  send_segment_bitmaps(ctx);
  ready_peers_[ctx->conn] = std::move(pending->second);
  pending_peers_.erase(pending);
  return true;
}

void C_download_module::send_to_peer(peer_context* ctx, const uint8_t* bytes, uint32_t length) {
  // Nothing is sent until the context has a connection.
  if (nat_ && ctx && ctx->conn) nat_->send(ctx->conn, bytes, length);
}

// delete of a null pointer does nothing, which matches the interface rule that null is ignored.
void C_download_module::release_parser(I_download_file_parser* parser) { delete parser; }

}  // namespace livepeer
