/*
 * Fetches one file, either the metadata file or a numbered block file, over HTTP from the IPv4
 * addresses resolved once for the source's host, by splitting it into byte ranges carried by
 * several parallel connections. create_task registers a task, and step() then periodically checks
 * each task for timeout, opens connections and cuts slow ranges. The connection callbacks drive
 * each context from pending connect to a sent request, a checked answer and stored bytes, ending
 * complete, broken or failed. contexts_ owns every context, while a task's active, ranges and
 * failed maps index them by range index. Once all ranges are verified and nothing else runs,
 * deliver hands the bytes to the handler in order and ends with a null call.
 */
#include "module/download_source.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <set>
#include <vector>

#include "net/config_session.h"
#include "net/conn_ctx.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {

namespace {

// Caps the addresses kept from a lookup or from the resolver hook.
constexpr size_t kMaxAddresses = 400;
// State of a task that ended by timeout, gap or delivery; check_task and check_slow skip such
// tasks.
constexpr char kFinished[] = "finished";
// Sent as the User-Agent header of every request.
constexpr char kUserAgent[] =
    "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.2; .NET CLR 1.1.4322; .NET CLR 2.0.50727; "
    ".NET CLR 3.0.4506.2152; .NET CLR 3.5.30729)";

// Resolves only IPv4 TCP addresses and returns them in host byte order, in lookup order with
// repeats dropped. An empty host or a failed lookup gives an empty list.
std::vector<uint32_t> lookup_ipv4(const std::string& host) {
  std::vector<uint32_t> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  std::set<uint32_t> seen;
  for (addrinfo* a = list; a && out.size() < kMaxAddresses; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    // Only the first occurrence of an address is kept, so lookup order survives.
    if (seen.insert(ip).second) out.push_back(ip);
  }
  freeaddrinfo(list);
  return out;
}

// An empty hook means the real DNS lookup is used; the constructor reads it, so setting it affects
// only sources built afterwards.
host_resolver& resolver_hook() {
  static host_resolver hook;
  return hook;
}

// The raw source text without one leading "http://": the text was meant to carry none, and the
// URL adds its own.
std::string without_scheme(const std::string& raw) {
  return raw.compare(0, 7, "http://") == 0 ? raw.substr(7) : raw;
}

// The host part: up to the first ':', or up to the first '/' when there is no ':'.
std::string host_part(const std::string& raw) {
  // E.g. "host:8080/live" and "host/live" both give "host"; with neither ':' nor '/', the whole
  // text is returned.
  const std::string rest = without_scheme(raw);
  size_t end = rest.find(':');
  if (end == std::string::npos) end = rest.find('/');
  return rest.substr(0, end);
}

// A range that waits in `failed` keeps its place, not its bytes.
void drop_bytes(std::vector<uint8_t>& data) { std::vector<uint8_t>().swap(data); }

// Erases the entry only while it still points at this context, so a slot already reused for the
// same index by another context survives.
template <typename Map, typename V>
void erase_if_is(Map& map, int32_t key, V* value) {
  auto it = map.find(key);
  if (it != map.end() && it->second == value) map.erase(it);
}

}  // namespace

void set_source_resolver(host_resolver resolver) { resolver_hook() = std::move(resolver); }

// Per-address record: error_tick and penalty are set by penalise and read by choose_server, and
// i_onData feeds the rate meter.
struct C_download_source::server_entry {
  std::string state;  // "", or the last error
  uint32_t error_tick = 0;
  // While nonzero and the state holds "error", choose_server skips the server until more than this
  // many ms have passed since error_tick.
  int32_t penalty = 0;
  uint32_t last_use = 0;
  rate_meter received{3000};
};

// One connection and the range it fetches; owned by contexts_ and only referenced from the task's
// maps.
struct C_download_source::http_context : conn_ctx {
  http_context() : conn_ctx{kConnHttpSource} {}

  int32_t state = 0;  // 0 connecting, 1 connected
  uint32_t server_ip = 0;
  uint16_t server_port = 0;
  // A nonzero conn tells callbacks for this context apart from stale ones.
  conn_t conn = 0;    // the pending connect, then the connection; 0 once closed
  std::unique_ptr<http_response> response;
  std::string request;
  source_task* task = nullptr;
  int32_t index = -2;  // -2 while connecting, else the range's first block index
  int64_t offset = 0;
  int64_t length = 0;  // 0 only for a task's first range, before the header is known
  uint32_t connect_tick = 0;
  rate_meter received{3000};
  // The status, size and range checks run once per request, on the first data after the header is
  // complete.
  bool answer_checked = false;
  std::vector<uint8_t> data;  // the range's bytes from `offset` on

  int64_t have() const { return int64_t(data.size()); }
  // Packs the range for the parser calls; its length is narrowed to 32 bits.
  file_range range() const { return {offset, int32_t(length), index}; }
};

}  // namespace livepeer

// The handle the module holds; opaque outside this file.
struct livepeer::source_task {
  // Key in tasks_; alive() compares it with the pointer so a handler's cancel is noticed.
  uint64_t serial = 0;
  uint32_t created = 0;
  // Negative means no timeout.
  int32_t timeout = -1;
  // Time of the last add_connection, spacing extra connections by add_connection_interval.
  uint32_t last_connection = 0;
  // -1 fetches meta.dat, else the block file named by this id.
  int64_t block_id = -1;
  std::string state;
  // Keyed by range index. A context in `active` whose request went out is also in `ranges`.
  std::map<int32_t, C_download_source::http_context*> ranges;
  // Running connections, including a pending connect under key -2; failed holds ranges waiting for
  // a new connection.
  std::map<int32_t, C_download_source::http_context*> active;
  std::map<int32_t, C_download_source::http_context*> failed;
  // Ranges once cut as slow. A range that is slow again on a new connection is left to finish:
  // cutting it again would throw away its partial block each time, forever.
  std::set<int32_t> cut_slow;
  // Comes from params_.parsers and goes back to it in cancel_task.
  I_download_file_parser* parser = nullptr;
};

namespace livepeer {

// Addresses are resolved here once; the server set stays fixed for the object's life, and repeated
// addresses from a hook collapse in servers_.
C_download_source::C_download_source(const source_params& params) : params_(params) {
  config_.add_comment_prefix("#");
  config_.add_comment_prefix("//");
  config_.parse(uint32_t(params_.parameter_text.size()), params_.parameter_text.c_str());
  host_ = host_part(params_.raw_http_source);
  const host_resolver& hook = resolver_hook();
  std::vector<uint32_t> ips = hook ? hook(host_) : lookup_ipv4(host_);
  if (ips.size() > kMaxAddresses) ips.resize(kMaxAddresses);
  for (uint32_t ip : ips) servers_.emplace(ip, std::make_unique<server_entry>());
  if (servers_.empty()) platform::debug_printf("http source: no address for %s\n", host_.c_str());
}

// cancel_task removes the entry, so the loop ends once every task's connections are closed and its
// parser released.
C_download_source::~C_download_source() {
  while (!tasks_.empty()) cancel_task(tasks_.begin()->second.get());
}

// setting() reads the config on each check, so new values apply from the next step.
void C_download_source::set_parameters(const std::string& text) {
  config_.parse(uint32_t(text.size()), text.c_str());
}

uint32_t C_download_source::now_ms() const {
  return params_.clock ? params_.clock->tick_ms() : platform::GetTickCount();
}

// Reads from the "source_info" section, with def when the section or key is absent.
int32_t C_download_source::setting(const char* key, int32_t def) const {
  const C_config_session* s = config_.get_section("source_info");
  return s ? s->get_int(key, def) : def;
}

std::string C_download_source::url_of(int64_t block_id) const {
  std::string url = "http://" + without_scheme(params_.raw_http_source) + "/" + params_.path;
  if (block_id == -1) return url + "meta.dat";
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIX64 ".dat", uint64_t(block_id));
  return url + name;
}

// Addresses come out in ascending order, the map's order.
std::vector<uint32_t> C_download_source::servers() const {
  std::vector<uint32_t> out;
  for (const auto& s : servers_) out.push_back(s.first);
  return out;
}

// Returns null when allocation or parser creation fails. Nothing connects until the next step();
// the handle stays valid until cancel_task.
source_task* C_download_source::create_task(int64_t block_id, int32_t timeout_ms) {
  auto t = std::unique_ptr<source_task>(new (std::nothrow) source_task);
  if (!t) return nullptr;
  t->parser = params_.parsers->create_parser();
  if (!t->parser) return nullptr;
  t->serial = next_serial_++;
  t->created = now_ms();
  t->timeout = timeout_ms;
  t->block_id = block_id;
  source_task* handle = t.get();
  tasks_.emplace(t->serial, std::move(t));
  return handle;
}

// Searches by pointer; an unknown handle is ignored.
void C_download_source::cancel_task(source_task* task) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->second.get() != task) continue;
    close_all(task);
    params_.parsers->release_parser(task->parser);
    tasks_.erase(it);
    return;
  }
}

bool C_download_source::alive(const source_task* t, uint64_t serial) const {
  auto it = tasks_.find(serial);
  return it != tasks_.end() && it->second.get() == t;
}

// Callbacks may arrive for a context that is already deleted; only pointers still in contexts_ are
// returned.
C_download_source::http_context* C_download_source::find_context(void* ctx) {
  auto* c = static_cast<http_context*>(as_ctx(ctx));
  return contexts_.count(c) ? c : nullptr;
}

// Runs at most once per kStepInterval; unsigned subtraction keeps this right across tick
// wraparound. The result is always false.
bool C_download_source::step() {
  const uint32_t now = now_ms();
  // The first call always runs.
  if (stepped_ && now - last_step_ < kStepInterval) return false;
  stepped_ = true;
  last_step_ = now;
  // The handler may cancel tasks from inside the checks: walk a copy of the serials.
  std::vector<std::pair<uint64_t, source_task*>> snapshot;
  for (const auto& [serial, t] : tasks_) snapshot.emplace_back(serial, t.get());
  for (const auto& [serial, t] : snapshot)
    if (alive(t, serial)) check_task(t);
  for (const auto& [serial, t] : snapshot)
    if (alive(t, serial)) check_slow(t);
  return false;
}

// In order: timeout ends the task; the connection limit counts the pending connect; a task with no
// connection gets one even from a penalised server. Nothing more happens while a connect is
// pending or the file header is unknown; a waiting failed range gets a connection at once.
// Otherwise another is added only after kAddDelay, when the file is not in time and the interval
// has passed.
void C_download_source::check_task(source_task* t) {
  if (t->state == kFinished) return;
  const uint32_t now = now_ms();
  if (t->timeout >= 0 && now - t->created >= uint32_t(t->timeout)) {
    platform::debug_printf("http source: %s timed out\n", url_of(t->block_id).c_str());
    close_all(t);
    t->state = kFinished;
    params_.handler->on_source_data(t, nullptr, 0);
    return;
  }
  if (int64_t(t->active.size()) >= setting("max_connections", 5)) return;
  if (t->active.empty()) {
    add_connection(t, true);
    return;
  }
  // The pending connect, keyed -2, sorts first in active.
  if (t->active.begin()->first == -2 || !t->parser->has_header()) return;
  if (!t->failed.empty()) {
    add_connection(t, false);
    return;
  }
  const int64_t interval = setting("add_connection_interval", 1000);
  if (now - t->created >= kAddDelay && !in_time(t) && int64_t(now - t->last_connection) >= interval)
    add_connection(t, false);
}

// Considers only a lone connection, connected for more than kSlowAfter and with a known length. It
// is left alone when it was cut once before, when the task is in time, or when it can still be
// split, so a second connection can take half. If its expected rest exceeds kSlowRemaining,
// range_broken keeps its complete blocks and queues the rest for a new connection.
void C_download_source::check_slow(source_task* t) {
  if (t->state == kFinished || !t->parser->has_header() || t->active.size() != 1) return;
  http_context* c = t->active.begin()->second;
  const uint32_t now = now_ms();
  if (c->state != 1 || c->length <= 0 || now - c->connect_tick <= kSlowAfter) return;
  if (t->cut_slow.count(c->index) || in_time(t) || split(t, c, nullptr)) return;
  if (expected_ms(c, now) > kSlowRemaining) {
    t->cut_slow.insert(c->index);
    platform::debug_printf("http source: slow range at %" PRId64 " of %s\n", c->offset,
                           url_of(t->block_id).c_str());
    range_broken(t, c);
  }
}

// Remaining bytes at the current rate, e.g. length 1,000,000, have 200,000 and rate 100,000 give
// 8000 ms. A zero rate uses kIdleRate to avoid dividing by zero.
int64_t C_download_source::expected_ms(http_context* c, uint32_t now) {
  uint32_t rate = c->received.rate(now);
  if (rate == 0) rate = kIdleRate;
  return (c->length - c->have()) * 1000 / int64_t(rate);
}

// In time: the file arrives within half the block time at the summed rate of the connections.
bool C_download_source::in_time(source_task* t) {
  const uint32_t now = now_ms();
  int64_t rate = 0;
  for (const auto& [index, c] : t->active)
    if (c->state == 1) rate += c->received.rate(now);
  return 2 * t->parser->total_size() < rate * t->parser->block_time();
}

// The context goes into contexts_ before connect_to, so the connect callback can find it. Only one
// pending connect fits in slot -2, and check_task adds none while one waits.
void C_download_source::add_connection(source_task* t, bool allow_penalised) {
  uint32_t ip = 0;
  if (!choose_server(allow_penalised, &ip)) return;
  auto owned = std::unique_ptr<http_context>(new (std::nothrow) http_context);
  if (!owned) return;
  http_context* c = owned.get();
  c->task = t;
  c->server_ip = ip;
  c->server_port = params_.port;
  contexts_.emplace(c, std::move(owned));
  c->conn = params_.tcp->connect_to(ip, c->server_port, 0, 0, as_void(c), kConnectTimeout);
  if (!c->conn) {
    delete_context(c);
    return;
  }
  t->active[-2] = c;
  t->last_connection = now_ms();
}

// Round-robin in address order, starting after the last chosen server and wrapping. E.g. with 10,
// 20, 30 and last 20, it tries 30, 10, 20. A server is taken if unpenalised, if its state holds no
// "error", or if its penalty has run out. Failing that, and if allowed, it takes the server whose
// error lies furthest back.
bool C_download_source::choose_server(bool allow_penalised, uint32_t* ip) {
  if (servers_.empty()) return false;
  // A single server is used whatever its penalty.
  if (servers_.size() == 1) {
    *ip = last_server_ = servers_.begin()->first;
    has_last_server_ = true;
    return true;
  }
  const uint32_t now = now_ms();
  auto it = has_last_server_ ? servers_.upper_bound(last_server_) : servers_.begin();
  for (size_t k = 0; k < servers_.size(); ++k, ++it) {
    if (it == servers_.end()) it = servers_.begin();
    const server_entry& e = *it->second;
    if (e.penalty == 0 || e.state.find("error") == std::string::npos ||
        int64_t(now - e.error_tick) > e.penalty) {
      *ip = last_server_ = it->first;
      has_last_server_ = true;
      return true;
    }
  }
  if (!allow_penalised) return false;
  auto oldest = servers_.begin();
  for (auto s = servers_.begin(); s != servers_.end(); ++s)
    if (now - s->second->error_tick > now - oldest->second->error_tick) oldest = s;
  *ip = last_server_ = oldest->first;
  has_last_server_ = true;
  return true;
}

// Cuts the second half of r's remaining bytes, along block boundaries, for n; with n null it
// only tells whether that is possible.
bool C_download_source::split(source_task* t, http_context* r, http_context* n) {
  if (!t->parser->has_header()) return false;
  const int64_t rest_offset = r->offset + r->have();
  const int64_t rest = r->length - r->have();
  if (rest <= 1) return false;
  const file_range wanted{rest_offset + rest / 2, int32_t(rest - rest / 2), 0};
  file_range x;
  if (!t->parser->locate(wanted, &x) || x.length <= 0 || x.first_index == 1) return false;
  // The index must be free in all three maps, so no two contexts share an index.
  if (t->active.count(x.first_index) || t->failed.count(x.first_index) ||
      t->ranges.count(x.first_index))
    return false;
  if (!n) return true;
  n->index = x.first_index;
  n->offset = x.offset;
  n->length = x.length;
  r->length = x.offset - r->offset;
  return true;
}

// The pending slot and handle go first in every case. Failure penalises the server. On success the
// range is picked: a waiting failed range comes first. Otherwise the connection with the longest
// expected rest among those running longer than the interval, with their request out, is split.
// The first connection of a task asks for the whole file.
void C_download_source::i_onConnect(socket_t s, conn_t pending, void* ctx) {
  http_context* c = find_context(ctx);
  if (!c) {
    // The task was cancelled while connecting; the socket has no owner left.
    if (s >= 0) ::close(s);
    return;
  }
  source_task* t = c->task;
  erase_if_is(t->active, -2, c);
  params_.tcp->close(pending);
  c->conn = 0;
  if (s < 0) {
    penalise(t, c, "error_connect_time_out");
    delete_context(c);
    return;
  }
  c->connect_tick = now_ms();
  set_keepalive(s);
  c->conn = params_.tcp->attach_socket(s, as_void(c), 1);
  if (!c->conn) {
    ::close(s);
    delete_context(c);
    return;
  }
  c->state = 1;

  if (!t->failed.empty()) {
    http_context* old = t->failed.begin()->second;
    c->index = old->index;
    c->offset = old->offset;
    c->length = old->length;
    t->failed.erase(t->failed.begin());
    erase_if_is(t->ranges, c->index, old);
    // The new context takes over the failed one's range, so the old context is freed.
    delete_context(old);
  } else if (!t->ranges.empty()) {
    const uint32_t now = now_ms();
    const int64_t interval = setting("add_connection_interval", 1000);
    http_context* best = nullptr;
    int64_t best_ms = 0;
    for (const auto& [index, a] : t->active) {
      if (a->state != 1 || int64_t(now - a->connect_tick) <= interval) continue;
      auto r = t->ranges.find(index);
      if (r == t->ranges.end() || r->second != a) continue;
      const int64_t ms = expected_ms(a, now);
      if (!best || ms > best_ms) {
        best = a;
        best_ms = ms;
      }
    }
    // A task already in time, or one with no range worth splitting, needs no further connection.
    if (in_time(t) || !best || !split(t, best, c)) {
      close_conn(c);
      delete_context(c);
      return;
    }
  } else {
    // Length 0 makes the request carry no range; the real length is set once the header is parsed.
    c->index = 0;
    c->offset = 0;
    c->length = 0;
  }
  send_request(t, c);
}

// Resets the response, checks and bytes for a new request. On success the context is keyed by its
// range index in active and ranges. On failure it goes to failed, and check_task reconnects it.
void C_download_source::send_request(source_task* t, http_context* c) {
  http_request request(url_of(t->block_id));
  request.set_header("Pragma", "no-cache");
  request.set_header("Cache-Control", "no-cache");
  request.set_header("User-Agent", kUserAgent);
  std::vector<char> buffer(request.url().size() + 2048);
  const uint32_t len = request.build(buffer.data(), uint32_t(buffer.size()), c->offset, c->length);
  c->request.assign(buffer.data(), len);
  c->response = std::make_unique<http_response>();
  c->answer_checked = false;
  c->data.clear();
  if (len != 0 && params_.tcp->send(c->conn, c->request.data(), len)) {
    if (auto it = servers_.find(c->server_ip); it != servers_.end())
      it->second->last_use = now_ms();
    t->active[c->index] = c;
    t->ranges[c->index] = c;
    return;
  }
  platform::debug_printf("http source: request for %s not sent\n", url_of(t->block_id).c_str());
  close_conn(c);
  t->failed[c->index] = c;
}

// Data for a closed or replaced connection is refused. Once the header is complete, the status
// must be 2xx and the size must lie in 1..kMaxFileSize. A ranged request must get its own range
// back.
bool C_download_source::i_onData(conn_t conn, const uint8_t* data, uint32_t len, void* ctx) {
  http_context* c = find_context(ctx);
  if (!c || c->conn != conn || !c->response) return false;
  source_task* t = c->task;
  const uint32_t now = now_ms();
  const bool taken = c->response->feed(data, len);
  if (auto it = servers_.find(c->server_ip); it != servers_.end()) it->second->received.add(len, now);
  c->received.add(len, now);
  http_response& r = *c->response;
  if (!r.header_complete()) {
    // A header that cannot end within the window is no answer.
    if (!taken) answer_failed(t, c, 0);
    return true;
  }

  if (!c->answer_checked) {
    c->answer_checked = true;
    if (r.status() < 200 || r.status() > 299) {
      answer_failed(t, c, r.status());
      return true;
    }
    const int64_t size = r.content_length();
    if (size <= 0 || size > kMaxFileSize) {
      range_failed(t, c, "file size error");
      return true;
    }
    // An answer to a Range request must be that range, not the file from its start.
    if (c->offset != 0 || c->length != 0) {
      if (!r.range() || r.range()->first != c->offset || size != c->length) {
        range_failed(t, c, "answer is not the range asked for");
        return true;
      }
    }
    c->data.reserve(size_t(c->length > 0 ? c->length : size));
  }

  // Move the body into the range's bytes; whatever lies past the range is dropped.
  const int64_t limit = c->length > 0 ? c->length : r.content_length();
  // Stored bytes stop at the limit; anything beyond is read into scratch and dropped, so the
  // buffer always drains.
  while (r.buffered() > 0) {
    int64_t at = 0, remaining = 0;
    const int64_t room = limit - c->have();
    if (room > 0) {
      const uint32_t n = uint32_t(std::min<int64_t>(room, r.buffered()));
      const size_t old = c->data.size();
      c->data.resize(old + n);
      // Shrinks back to the count read_body actually gave.
      c->data.resize(old + r.read_body(&at, &remaining, c->data.data() + old, n));
    } else {
      uint8_t scratch[4096];
      r.read_body(&at, &remaining, scratch, sizeof scratch);
    }
  }

  // Only the task's first range parses the file header. A negative result fails the range and zero
  // waits for more bytes. Otherwise the handler learns the size and may cancel the task.
  if (!t->parser->has_header()) {
    const int32_t h = t->parser->set_header(c->data.data(), uint32_t(c->data.size()),
                                            r.content_length());
    if (h < 0) {
      range_failed(t, c, t->parser->error_text().c_str());
      return true;
    }
    if (h == 0) return true;
    const uint64_t serial = t->serial;
    params_.handler->on_source_size(t, r.content_length());
    if (!alive(t, serial)) return true;
    c->length = r.content_length();
  } else if (c->length == 0) {
    c->length = t->parser->total_size();
  }
  if (c->have() >= c->length) range_complete(t, c);
  return true;
}

// A close for an unknown or replaced context just releases the handle.
void C_download_source::i_onBreak(conn_t conn, void* ctx) {
  http_context* c = find_context(ctx);
  if (!c || c->conn != conn) {
    params_.tcp->close(conn);
    return;
  }
  range_broken(c->task, c);
}

// An error status, or no usable status line: the range is fetched again, and the task is told
// once nothing of it runs any more.
void C_download_source::answer_failed(source_task* t, http_context* c, int32_t status) {
  platform::debug_printf("http source: %s answered %d\n", url_of(t->block_id).c_str(), status);
  // A 404 is not blamed on the server, and with one server nothing is penalised here.
  if (servers_.size() > 1 && status != 404) penalise(t, c, "error_answer_code");
  close_conn(c);
  erase_if_is(t->active, c->index, c);
  erase_if_is(t->ranges, c->index, c);
  drop_bytes(c->data);
  t->failed[c->index] = c;
  if (t->active.empty()) params_.handler->on_source_data(t, nullptr, 0);
}

// Unlike answer_failed, neither the server nor the handler is told; the range waits in failed.
void C_download_source::range_failed(source_task* t, http_context* c, const char* why) {
  platform::debug_printf("http source: range at %" PRId64 " of %s: %s\n", c->offset,
                         url_of(t->block_id).c_str(), why);
  close_conn(c);
  erase_if_is(t->active, c->index, c);
  erase_if_is(t->ranges, c->index, c);
  drop_bytes(c->data);
  t->failed[c->index] = c;
}

// The connection ended before its range was complete: the complete blocks stay, the rest is
// fetched again.
void C_download_source::range_broken(source_task* t, http_context* c) {
  close_conn(c);
  erase_if_is(t->active, c->index, c);
  I_download_file_parser* p = t->parser;
  file_range kept, rest;
  if (p->has_header() && c->length > 0 && p->check_blocks(c->range(), c->data.data(),
                                                            uint32_t(c->data.size()), &kept) &&
      kept.offset == c->offset && kept.length < c->length &&
      p->locate({c->offset + kept.length, int32_t(c->length - kept.length), 0}, &rest) &&
      rest.length > 0 && rest.first_index != 1 && !t->failed.count(rest.first_index)) {
    auto owned = std::unique_ptr<http_context>(new (std::nothrow) http_context);
    if (owned) {
      http_context* n = owned.get();
      contexts_.emplace(n, std::move(owned));
      n->task = t;
      n->server_ip = c->server_ip;
      n->server_port = c->server_port;
      n->index = rest.first_index;
      n->offset = rest.offset;
      n->length = rest.length;
      t->failed[n->index] = n;
      c->length = kept.length;
      c->data.resize(size_t(kept.length));
      return;
    }
  }
  erase_if_is(t->ranges, c->index, c);
  drop_bytes(c->data);
  t->failed[c->index] = c;
}

// Bytes past the length are dropped before verifying. Delivery waits until no range is failed and
// at most a pending connect runs.
void C_download_source::range_complete(source_task* t, http_context* c) {
  close_conn(c);
  erase_if_is(t->active, c->index, c);
  c->data.resize(size_t(c->length));
  if (!t->parser->verify(c->data.data(), uint32_t(c->data.size()), c->range())) {
    range_failed(t, c, "not verified");
    return;
  }
  if (!t->failed.empty()) return;
  for (const auto& [index, a] : t->active)
    if (index != -2) return;
  deliver(t);
}

// Hands the file to the handler in range order. The handler may cancel the task in any call.
void C_download_source::deliver(source_task* t) {
  const uint64_t serial = t->serial;
  int64_t covered = 0;
  for (const auto& [index, r] : t->ranges) {
    if (r->offset > covered) break;
    covered = std::max(covered, r->offset + r->length);
  }
  if (covered != t->parser->total_size()) {
    // Cannot happen while the ranges are kept right; never hand out a file with a hole.
    platform::debug_printf("http source: ranges of %s leave a gap\n", url_of(t->block_id).c_str());
    close_all(t);
    t->state = kFinished;
    params_.handler->on_source_data(t, nullptr, 0);
    return;
  }
  int64_t delivered = 0;
  for (const auto& [index, r] : t->ranges) {
    const int64_t end = r->offset + r->length;
    // A range wholly inside what was delivered adds nothing.
    if (end <= delivered) continue;
    params_.handler->on_source_data(t, r->data.data() + (delivered - r->offset),
                                    uint32_t(end - delivered));
    if (!alive(t, serial)) return;
    delivered = end;
  }
  params_.handler->on_source_data(t, nullptr, 0);
  if (!alive(t, serial)) return;
  close_all(t);
  t->state = kFinished;
}

// Marks the context's server as failing, unless another running connection of the task uses it
// (then the fault may be this connection's own). True when marked.
bool C_download_source::penalise(source_task* t, http_context* c, const char* state) {
  for (const auto& [index, a] : t->active)
    if (a != c && a->server_ip == c->server_ip && a->server_port == c->server_port) return false;
  auto it = servers_.find(c->server_ip);
  if (it == servers_.end()) return false;
  // The state holds "error", which choose_server needs before it honours the penalty.
  it->second->state = state;
  it->second->penalty = kPenalty;
  it->second->error_tick = now_ms();
  return true;
}

// Dropping the response makes i_onData ignore any later data for this context.
void C_download_source::close_conn(http_context* c) {
  if (c->conn) params_.tcp->close(c->conn);
  c->conn = 0;
  c->state = 0;
  c->response.reset();
}

// Contexts are collected first because delete_context erases from contexts_; the maps are cleared
// since their pointers are freed.
void C_download_source::close_all(source_task* t) {
  std::vector<http_context*> mine;
  for (const auto& [c, owned] : contexts_)
    if (c->task == t) mine.push_back(c);
  for (http_context* c : mine) {
    close_conn(c);
    delete_context(c);
  }
  t->ranges.clear();
  t->active.clear();
  t->failed.clear();
}

// Frees the context through its owner; callers remove it from the task's maps first.
void C_download_source::delete_context(http_context* c) { contexts_.erase(c); }

}  // namespace livepeer
