/*
 * Fetches one video's resource record from the index server's GetRidByUrl page, on a thread
 * started by the constructor. `fetch` parses the answer with `parse_resource_body` and stores it
 * under the object's lock, setting `ended` whether or not it succeeded. `ask_alternates` runs one
 * name-server exchange at a time under `alternates_mutex_`. It records the live request under
 * `in_flight_mutex_`, so `abort_all` can abort it from another thread.
 */
#include "index/resource_policy.h"

#include <atomic>
#include <cctype>

#include "index/decimal_text.h"
#include "platform/log.h"
#include "platform/text.h"
#include "shared/hex.h"

namespace {

const char kMarker[] = "id=\"ovdata\"";

// The index server's record is taken as it comes: a non-digit in its id or digests reads as 0
// instead of refusing the record.
uint8_t digit_or_zero(char c) {
  // A negative value from `hex_value` is read as 0.
  const int v = orvo::hex_value(c);
  return v < 0 ? 0 : uint8_t(v);
}

// Reads 2 × `bytes` characters with no bound check of its own, so callers make sure that many
// remain.
void decode_hex_leniently(const char* text, uint8_t* out, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i)
    out[i] = uint8_t(digit_or_zero(text[2 * i]) << 4 | digit_or_zero(text[2 * i + 1]));
}

void mark_unknown(resource_record& r) {
  r.unknown = 1;
  // Clearing `done` lets `index_lookup` report the flag without copying a rid or digests.
  r.done = false;
}

// The name server's alternate addresses of one video.
class name_server_request : public http_base {
 public:
  explicit name_server_request(const std::string& video_address) : video_(video_address) {}

  bool exchange(std::string& body) {
    bool ok = run() && collect_body(body);
    close_socket();
    return ok;
  }

 protected:
  bool send_request() override {
    return send_text("GET " + path() + "&url=" + escape_request_bytes(video_) +
                     " HTTP/1.1\r\nAccept: */*\r\n" + kUserAgent + "Host: " + host() +
                     "\r\nConnection: close\r\n\r\n");
  }

 private:
  const std::string video_;
};

}  // namespace

bool parse_resource_body(std::string_view body, resource_record& out) {
  // Matching is case-insensitive, and hex digits are decoded from the lowered text.
  const std::string text = platform::ascii_lower(body);
  size_t marker = text.find(kMarker);
  if (marker == std::string::npos) return false;
  // Any "not found" after the marker marks the video unknown.
  if (text.find("not found", marker + sizeof kMarker - 1) != std::string::npos) {
    mark_unknown(out);
    return true;
  }
  size_t rid_at = text.find("rid=");
  // The 16-byte id needs 32 characters after "rid="; fewer marks the video unknown rather than
  // failing the parse.
  if (rid_at == std::string::npos || text.size() - (rid_at + 4) < 32) {
    mark_unknown(out);
    return true;
  }
  rid id;
  decode_hex_leniently(text.data() + rid_at + 4, id.bytes, 16);
  // The search starts past "rid=" and its 32 hex characters (4 + 32 = 36).
  size_t flen_at = text.find("||flen=", rid_at + 36);
  if (flen_at == std::string::npos) {
    mark_unknown(out);
    return true;
  }
  uint64_t length = decimal_at(text, flen_at + 7);
  size_t md5_at = text.find("||md5=", flen_at + 7);
  if (md5_at == std::string::npos) {
    mark_unknown(out);
    return true;
  }
  size_t digits = md5_at + 6;
  // Every full 32-character group up to the end of the text counts as a digest. For example, 100
  // characters after "md5=" give 3 digests, and the last 4 characters are ignored; the count is
  // capped at 192.
  size_t count = (text.size() - digits) / 32;
  if (count > size_t(digest_block::kMaxDigests)) count = digest_block::kMaxDigests;
  // Reset before filling, so entries beyond `count` are zero.
  out.digests = digest_block{};
  out.digests.count = uint8_t(count);
  for (size_t i = 0; i < count; ++i)
    decode_hex_leniently(text.data() + digits + 32 * i, out.digests.digests[i], 16);
  out.id = id;
  out.file_length = length;
  out.unknown = 0;
  out.done = true;
  return true;
}

// Takes up to three newline-terminated lines, and a last line without '\n' is dropped. An empty
// line still takes its slot: "a\n\nb\n" gives {"a", "", "b"}.
void split_alternates(std::string_view body, std::string out[3]) {
  for (int i = 0; i < 3; ++i) out[i].clear();
  const std::string text = platform::ascii_lower(body);
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    if (end != at) out[i] = text.substr(at, end - at);
    at = end + 1;
  }
}

std::string collapse_slashes(const std::string& address) {
  size_t scheme = address.find("//");
  size_t from = scheme == std::string::npos ? 0 : scheme + 2;
  std::string out = address.substr(0, from);
  for (size_t i = from; i < address.size(); ++i) {
    if (address[i] == '/' && !out.empty() && out.back() == '/' && out.size() > from) continue;
    out += address[i];
  }
  return out;
}

std::string escape_request_bytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Printable ASCII other than space stays as is, '%' included. Space, control and non-ASCII
    // bytes become %XX in upper-case hex; a space, for example, becomes %20.
    if (u >= 0x21 && u <= 0x7e) {
      out += c;
    } else {
      out += '%';
      out += orvo::hex_upper(&u, 1);
    }
  }
  return out;
}

int next_session_number() {
  // Process-wide and atomic, so each `resource_policy` gets a distinct session number starting at
  // 1.
  static std::atomic<int> counter{0};
  return ++counter;
}

resource_policy::resource_policy(const std::string& video_address, const std::string& index_server)
    : video_address_(video_address) {
  set_address(index_server + "/GetRidByUrl.aspx");
  session_ = next_session_number();
  // The thread starts last, after address and session are set, because `fetch` uses them at once.
  thread_ = std::thread([this] { fetch(); });
}

resource_policy::~resource_policy() {
  // Aborting first makes the fetch thread's socket calls return, so the join does not wait out a
  // time-out.
  abort_all();
  if (thread_.joinable()) thread_.join();
}

resource_record resource_policy::record() {
  guard g(this);
  return record_;
}

bool resource_policy::send_request() {
  return send_text("GET " + path() + "?sessionid=" + std::to_string(session_) + "&url=" +
                   escape_request_bytes(collapse_slashes(video_address_)) +
                   " HTTP/1.1\r\nAccept: */*\r\n" + kUserAgent + "Host: " + host() +
                   "\r\nConnection: close\r\n\r\n");
}

void resource_policy::fetch() {
  std::string body;
  bool ok = run() && collect_body(body);
  close_socket();
  resource_record parsed;
  if (!ok) {
    platform::debug_printf("index: no resource record for %s\n", video_address_.c_str());
  } else if (!parse_resource_body(body, parsed)) {
    platform::debug_printf("index: no record in the answer for %s\n", video_address_.c_str());
    parsed = resource_record{};
  }
  guard g(this);
  // A transport failure leaves `record_` as it was. A parse failure stores a default record, so in
  // that case only `ended` changes.
  if (ok) record_ = parsed;
  // Set in every case; `index_settled` reads it.
  record_.ended = true;
}

void resource_policy::ask_alternates(const std::string& name_server_address, std::string out[3]) {
  // Serialises the exchanges, so `alternates_in_flight_` names at most one request.
  std::lock_guard<std::mutex> exchange(alternates_mutex_);
  for (int i = 0; i < 3; ++i) out[i].clear();
  name_server_request request(video_address_);
  // The whole name-server address goes through `escape_request_bytes` before `set_address`.
  request.set_address(escape_request_bytes(name_server_address));
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    // Once `abort_all` has run, no exchange starts and `out` stays empty.
    if (aborted_) return;
    // Published under the lock, so `abort_all` either sees this request and aborts it, or ran
    // first and is seen through `aborted_`.
    alternates_in_flight_ = &request;
  }
  std::string body;
  bool ok = request.exchange(body);
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    alternates_in_flight_ = nullptr;
  }
  std::string found[3];
  if (ok) split_alternates(body, found);
  guard g(this);
  // The three found addresses, or three empty strings on failure, are kept in `alternates_` and
  // copied to `out`.
  for (int i = 0; i < 3; ++i) out[i] = alternates_[i] = found[i];
}

void resource_policy::abort_all() {
  // `abort()` ends the fetch's own request; the flag and the in-flight abort cover
  // `ask_alternates`.
  abort();
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  aborted_ = true;
  if (alternates_in_flight_) alternates_in_flight_->abort();
}
