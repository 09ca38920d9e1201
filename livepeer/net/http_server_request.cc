/*
 * Parses a request header from the whole received text on each call. reset clears earlier results,
 * and parse waits for the empty line before splitting the text into lines. The first line goes
 * through parse_request_line and the rest are read as "name: value" pairs. An allocation failure
 * ends in kOutOfMemory with all fields cleared.
 */
#include "net/http_server_request.h"

#include <new>
#include <string_view>

#include "net/net_helpers.h"

namespace livepeer {

void http_server_request::reset() {
  state_ = kIncomplete;
  header_length_ = 0;
  method_.clear();
  uri_.clear();
  version_.clear();
  headers_.clear();
}

bool http_server_request::parse_request_line(const std::string& line) {
  std::string_view rest = line;
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    size_t b = 0;
    while (b < rest.size() && is_blank(rest[b])) ++b;
    size_t e = b;
    while (e < rest.size() && !is_blank(rest[e])) ++e;
    part = rest.substr(b, e - b);
    rest.remove_prefix(e);
  }
  if (parts[0].empty() || parts[1].empty() || !trim_blanks(rest).empty()) return false;
  std::string_view v = parts[2];
  // The version must start with "http/" in any case; OR-ing 0x20 lowers an ASCII letter, while the
  // slash is compared exactly.
  if (v.size() < 5 || (v[0] | 0x20) != 'h' || (v[1] | 0x20) != 't' || (v[2] | 0x20) != 't' ||
      (v[3] | 0x20) != 'p' || v[4] != '/')
    return false;
  method_ = parts[0];
  uri_ = parts[1];
  version_ = parts[2];
  return true;
}

int32_t http_server_request::parse(const void* data, uint32_t count) {
  reset();
  std::string_view text(static_cast<const char*>(data), count);
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return state_;
  header_length_ = uint32_t(end + 4);

  try {
    // Cutting at end + 2 keeps the last line's "\r\n", so every find below succeeds.
    std::string_view header = text.substr(0, end + 2);  // every line ends with "\r\n"
    bool first = true;
    while (!header.empty()) {
      size_t eol = header.find("\r\n");
      std::string line(header.substr(0, eol));
      header.remove_prefix(eol + 2);
      // NULs have no place in a request; they would cut the texts short for later readers.
      if (line.find('\0') != std::string::npos) break;
      if (first) {
        first = false;
        // Breaking before the fields are assigned leaves them empty, as reset() left them.
        if (!parse_request_line(line)) break;
        continue;
      }
      // Only colon-space separates, so "Host:x" ends the parse; a repeated name keeps its last
      // value.
      size_t sep = line.find(": ");
      if (sep == std::string::npos) break;
      headers_[line.substr(0, sep)] = line.substr(sep + 2);
    }
  } catch (const std::bad_alloc&) {
    reset();
    state_ = kOutOfMemory;
    return state_;
  }
  state_ = kComplete;
  return state_;
}

}  // namespace livepeer
