/*
 * Keeps this peer registered with the stream's tracker. C_tracker sends keep requests carrying its
 * own peer_record in upper-case hex and paces them with the "update" timer. parse_tracker_reply
 * reads each 200 reply for counts and the offset of the peer records passed to the handler. step
 * does nothing until set_record has run. While no 200 reply has come and the record has a public
 * IP, a request starts whenever none is in flight. After the first reply, the timer interval
 * follows all_peers_count.
 */
#include "peers/tracker.h"

#include <string_view>

#include "net/net_helpers.h"
#include "platform/clock.h"

namespace livepeer {
namespace {

constexpr char kUpdate[] = "update";

// Digits right after the start, saturating: a tracker's count never wraps into a small one.
uint32_t digits_u32(std::string_view text) {
  // Example: "45\r" gives 45, "99999999999" gives UINT32_MAX, and text that starts with a
  // non-digit gives 0.
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return uint32_t(v);
}

// Hands out the body's lines one by one; a line exists only after the "\r\n" that ends the one
// before it.
class crlf_lines {
 public:
  explicit crlf_lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (done_) return false;
    // Example: "a\r\nb" yields "a" and then "b". "a\r\n" yields "a" and then an empty last line.
    const size_t end = text_.find("\r\n", pos_);
    if (end == std::string_view::npos) {
      line = text_.substr(pos_);
      done_ = true;
    } else {
      line = text_.substr(pos_, end - pos_);
      pos_ = end + 2;
    }
    return true;
  }
  // Where the next line starts; meaningful while more lines follow.
  size_t position() const { return done_ ? text_.size() : pos_; }
  // True while the line last returned ended with "\r\n".
  bool ended_by_crlf() const { return !done_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

tracker_reply parse_tracker_reply(const uint8_t* body, size_t length) {
  tracker_reply r;
  if (!body) return r;
  const std::string_view text(reinterpret_cast<const char*>(body), length);
  crlf_lines lines(text);
  struct key {
    const char* name;
    uint32_t bit;
    uint32_t* value;
  };
  // The keys must come in this order, one per line, and each line only has to contain its key
  // somewhere. your_ip only sets its found bit; its value is not kept. Parsing stops at the first
  // line that is missing or lacks its key.
  const key keys[] = {{"your_ip=", tracker_reply::kYourIp, nullptr},
                      {"access_interval=", tracker_reply::kAccessInterval, &r.access_interval},
                      {"all_peers_count=", tracker_reply::kAllPeersCount, &r.all_peers_count},
                      {"ret_peers_count=", tracker_reply::kRetPeersCount, &r.count}};
  for (const key& k : keys) {
    std::string_view line;
    if (!lines.next(line)) return r;
    const size_t at = line.find(k.name);
    if (at == std::string_view::npos) return r;
    r.found |= k.bit;
    if (k.value) *k.value = digits_u32(line.substr(at + std::char_traits<char>::length(k.name)));
  }
  constexpr std::string_view kPeers = "peers=";
  // "peers=" must start right after the fourth "\r\n". The compare also proves those 6 bytes
  // exist, so records is never past length.
  if (!lines.ended_by_crlf() || text.substr(lines.position(), kPeers.size()) != kPeers) return r;
  r.found |= tracker_reply::kPeers;
  r.records = lines.position() + kPeers.size();
  // 64-bit: a count from outside never wraps into a small length.
  r.has_records = uint64_t(r.count) * peer_record::kWireSize <= uint64_t(length - r.records);
  return r;
}

C_tracker::C_tracker(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                     I_tracker_data_handler* handler)
    : C_server_client("time_svr", kConnTracker, tcp),
      ids_(ids),
      ip_(ip),
      port_(port),
      handler_(handler) {
  timers_.get(kUpdate, platform::GetTickCount());
}

uint32_t C_tracker::update_interval() const {
  const timer_table::entry* e = timers_.find(kUpdate);
  return e ? e->interval : timer_table::kDefaultInterval;
}

uint32_t C_tracker::interval_for(uint32_t all_peers_count) {
  // Example: 4 peers give 20000 ms, 7 give 40000 and 10 give 240000.
  if (all_peers_count <= 4) return 20000;
  if (all_peers_count <= 9) return 40000;
  return 240000;
}

void C_tracker::set_record(const peer_record& record) {
  // The ids are compared before record_ is overwritten.
  const bool same_id = record.id == record_.id;
  record_ = record;
  has_record_ = true;
  // Before the first reply, every new record restarts the timer with kFirstInterval and sends at
  // once. After it, only a changed id sends at once; other address changes wait for the timer.
  if (answers_ == 0) {
    timers_.set(kUpdate, platform::GetTickCount(), kFirstInterval);
    send();
  } else if (!same_id) {
    send();
  }
}

bool C_tracker::step() {
  const uint32_t now = platform::GetTickCount();
  expire_answer(now);
  if (!has_record_) return false;
  if (answers_ == 0 && record_.public_ip != 0) {
    if (!in_flight() && !paused(now)) send();
  } else if (timers_.due(kUpdate, now)) {
    send();  // a check that falls due while a request is in flight is used up
  }
  return false;
}

void C_tracker::send() {
  start_request(ip_, port_, dotted_quad_text(ip_) + ":" + std::to_string(port_));
}

std::string C_tracker::request_url(const request_context& request) {
  uint8_t bytes[peer_record::kWireSize];
  record_.encode(bytes);
  char id[2 * peer_id::kWireSize + 1];
  char addr[2 * peer_record::kAddrSize + 1];
  to_hex_upper(peer_id::kWireSize, id, bytes, sizeof id);
  to_hex_upper(peer_record::kAddrSize, addr, bytes + peer_record::kAddrOffset, sizeof addr);
  return "http://" + dotted_quad_text(request.ip) + ":" + std::to_string(request.port) +
         "/track?version=2&media_id=" + ids_.stream_id + ids_.program_id + "&peer_id=" + id +
         "&cmd=keep&peer_addr=" + addr;
}

void C_tracker::on_answer(request_context& request) {
  http_response& r = request.response;
  if (r.status() != 200) return;
  const uint32_t now = platform::GetTickCount();
  // The timer has not run while the first reply was awaited: it counts from here.
  if (answers_ == 0) timers_.get(kUpdate, now).last = now;
  ++answers_;
  // The extra byte holds the terminator written after the body.
  uint8_t body[kMaxBody + 1];
  int64_t offset = 0, remaining = 0;
  const uint32_t got = r.read_body(&offset, &remaining, body, kMaxBody);
  body[got] = 0;
  const tracker_reply reply = parse_tracker_reply(body, got);
  // When the reply lacks the count, the previous one is kept for the interval.
  if (reply.found & tracker_reply::kAllPeersCount) all_peers_count_ = reply.all_peers_count;
  if (handler_ && reply.has_records && reply.count > 0)
    handler_->on_peers(body + reply.records, reply.count);
  // Each 200 reply recounts the interval from now, sized by the latest known peer count.
  timers_.set_interval(kUpdate, interval_for(all_peers_count_), now);
}

}  // namespace livepeer
