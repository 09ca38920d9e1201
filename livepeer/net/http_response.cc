/*
 * Accumulates an HTTP response fed in arbitrary chunks. feed collects bytes in window_ until the
 * empty line arrives, then parse_header fills status, headers, content length and range. Bytes
 * after the empty line go to the body chain through take_body, and read_body later drains that
 * chain. A known content length caps the body: bytes past it are dropped and further feeds
 * refused.
 */
#include "net/http_response.h"

#include <string_view>

#include "net/net_helpers.h"

namespace livepeer {

namespace {

// A plain non-negative decimal that fits int64, read from the start up to the first non-digit
// (as "12abc" gives 12). False for no digits or overflow.
bool read_length(std::string_view& s, int64_t& value) {
  size_t i = 0;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Checks before multiplying: v * 10 + d stays at most INT64_MAX exactly when v <= (INT64_MAX -
    // d) / 10, so "9223372036854775808" fails instead of wrapping.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (i == 0) return false;
  s.remove_prefix(i);
  value = v;
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// "bytes F-L/T" with T a number or "*" (0).
bool parse_content_range(std::string_view v, http_response::content_range& r) {
  if (!starts_with(v, "bytes ")) return false;
  v.remove_prefix(6);
  v = trim_blanks(v);
  http_response::content_range out;
  // Each number must be followed by its separator, and nothing may follow the total; "bytes
  // 0-99/1000" gives first 0, last 99, total 1000.
  if (!read_length(v, out.first) || v.empty() || v[0] != '-') return false;
  v.remove_prefix(1);
  if (!read_length(v, out.last) || v.empty() || v[0] != '/') return false;
  v.remove_prefix(1);
  if (v == "*") {
    out.total = 0;
  } else if (!read_length(v, out.total) || !v.empty()) {
    return false;
  }
  r = out;
  return true;
}

const std::string kEmpty;

}  // namespace

bool http_response::feed(const void* data, uint32_t count) {
  // Once a known length has been fully received, every further feed is refused.
  if (content_length_ != 0 && received_ >= content_length_) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (header_complete_) {
    take_body(bytes, count);
    return true;
  }

  if (window_.size() >= kHeaderWindow) return false;
  uint32_t room = kHeaderWindow - uint32_t(window_.size());
  uint32_t take = count < room ? count : room;
  window_.append(reinterpret_cast<const char*>(bytes), take);
  // The search restarts 3 bytes before the old end, so a "\r\n\r\n" split across two feeds is
  // still found without rescanning the whole window.
  size_t end = window_.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
  if (end == std::string::npos) {
    scanned_ = window_.size();
    // A header that has not ended within the window never will.
    return window_.size() < kHeaderWindow;
  }

  size_t header_len = end + 4;
  header_text_ = window_.substr(0, header_len);
  // These are the bytes of this feed that followed the empty line inside the window; the bytes
  // past the window (bytes + take) are passed after them, which keeps the body in order.
  std::string early_body = window_.substr(header_len);
  // Swapping with an empty string frees the window's storage, not just its contents.
  std::string().swap(window_);
  header_complete_ = true;
  parse_header();
  take_body(reinterpret_cast<const uint8_t*>(early_body.data()), uint32_t(early_body.size()));
  take_body(bytes + take, count - take);
  return true;
}

void http_response::take_body(const uint8_t* data, uint32_t count) {
  if (content_length_ > 0) {
    // Bytes past the announced length belong to no response we asked for.
    int64_t room = content_length_ - received_;
    if (room <= 0) return;
    if (int64_t(count) > room) count = uint32_t(room);
  }
  // A failed append leaves received_ unchanged, and those bytes are not kept.
  if (count == 0 || !body_.append(data, count)) return;
  received_ += count;
}

void http_response::parse_header() {
  std::string_view text = header_text_;
  while (!text.empty()) {
    size_t eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 2);

    if (starts_with(line, "HTTP/")) {
      size_t blank = 0;
      while (blank < line.size() && !is_blank(line[blank])) ++blank;
      while (blank < line.size() && is_blank(line[blank])) ++blank;
      // "HTTP/1.1 206 Partial Content" skips the version word and its blanks and reads 206.
      status_ = parse_i32_saturating(line.substr(blank));
    } else if (line.find("HTTP/") != std::string_view::npos) {
      // A request line such as "NOTIFY * HTTP/1.1" is taken as status 200.
      if (line.find("NOTIFY") != std::string_view::npos) status_ = 200;
    } else {
      size_t colon = line.find(':');
      // Lines without a colon, including the final empty line, are skipped; a repeated name
      // replaces the earlier value.
      if (colon == std::string_view::npos) continue;
      headers_[std::string(line.substr(0, colon))] = std::string(trim_blanks(line.substr(colon + 1)));
    }
  }

  std::string_view length = trim_blanks(header("Content-Length"));
  int64_t value;
  if (read_length(length, value)) content_length_ = value;

  const std::string* range_value = find_header("Content-Range");
  if (range_value) {
    std::string_view v = trim_blanks(*range_value);
    if (v.size() < 100) {
      // range_ is set for any Content-Range under 100 characters; it keeps zeros when the value
      // does not parse or the status is 416.
      range_.emplace();
      if (status_ != 416 && parse_content_range(v, *range_) && content_length_ == 0 &&
          range_->last >= range_->first && range_->last - range_->first < INT64_MAX) {
        // Used only when no Content-Length was read: "bytes 0-99/1000" gives 100.
        content_length_ = range_->last - range_->first + 1;
      }
    }
  }
}

const std::string* http_response::find_header(std::string_view name) const {
  // Map order is byte order, so among names that differ only in case the byte-wise smallest wins.
  for (const auto& [n, value] : headers_) {
    if (iequals(n, name)) return &value;
  }
  return nullptr;
}

const std::string& http_response::header(const std::string& name) const {
  const std::string* value = find_header(name);
  return value ? *value : kEmpty;
}

uint32_t http_response::read_body(int64_t* offset, int64_t* remaining, void* buffer,
                                  uint32_t count) {
  if (!header_complete_) {
    *offset = -1;
    *remaining = -1;
    return 0;
  }
  *offset = received_ - body_.size();
  uint32_t n = body_.consume(count, buffer);
  *remaining = content_length_ - (received_ - body_.size());
  return n;
}

}  // namespace livepeer
