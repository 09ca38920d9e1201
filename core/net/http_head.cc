/*
 * Parses an HTTP response head from a byte range without needing a terminator. http_head_end finds
 * the blank line, and parse_http_head reads the status from the first line and then looks up
 * Content-Length, Content-Range and Location with find_header. Numbers go through parse_decimal,
 * which takes only digits with optional blanks around them and rejects any value past 64 bits.
 */
#include "net/http_head.h"

#include <cstring>
#include <string_view>

namespace {

// On false, out is left as it was.
bool parse_decimal(std::string_view text, uint64_t& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Checked before multiplying, so a value that would pass UINT64_MAX is refused rather than
    // wrapped.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// The value of the header line that starts with `name` (name includes ": "), up to CR LF.
bool find_header(std::string_view head, std::string_view name, std::string_view& value) {
  // The search starts at the first CR LF, so the status line is never matched. A value whose line
  // has no CR LF runs to the end of the head.
  size_t from = 0;
  for (;;) {
    size_t line = head.find("\r\n", from);
    if (line == std::string_view::npos) return false;
    size_t start = line + 2;
    if (head.compare(start, name.size(), name) == 0) {
      size_t value_start = start + name.size();
      size_t end = head.find("\r\n", value_start);
      value = head.substr(value_start, end == std::string_view::npos ? std::string_view::npos
                                                                    : end - value_start);
      return true;
    }
    from = start;
  }
}

}  // namespace

size_t http_head_end(const char* data, size_t size) {
  std::string_view all(data, size);
  size_t pos = all.find("\r\n\r\n");
  return pos == std::string_view::npos ? 0 : pos + 4;
}

http_head parse_http_head(const char* data, size_t size) {
  http_head h;
  if (!data) return h;
  size_t end = http_head_end(data, size);
  h.complete = end != 0;
  h.head_size = h.complete ? end : size;
  std::string_view head(data, h.head_size);

  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  size_t space = first.find(' ');
  // Three characters must follow the first space. In "HTTP/1.1 302 Found" the space is at 8, and
  // 3, 0, 2 give 302. Any non-digit leaves the status at 0.
  if (space != std::string_view::npos && first.size() >= space + 4) {
    int status = 0;
    bool digits = true;
    for (size_t i = space + 1; i < space + 4; ++i) {
      if (first[i] < '0' || first[i] > '9') digits = false;
      status = status * 10 + (first[i] - '0');
    }
    if (digits) h.status = status;
  }

  std::string_view value;
  if (find_header(head, "Content-Length: ", value) && parse_decimal(value, h.content_length))
    h.has_content_length = true;
  if (h.status == 200) {
    h.total_length = h.content_length;
  } else if (h.status == 206 && find_header(head, "Content-Range: ", value)) {
    size_t slash = value.find('/');
    uint64_t total = 0;
    // "bytes 0-99/1000" gives 1000. A "*" after the slash fails to parse and leaves 0.
    if (slash != std::string_view::npos && parse_decimal(value.substr(slash + 1), total))
      h.total_length = total;
  }
  if (find_header(head, "Content-Range: ", value)) {
    std::string_view range = value;
    // " 0-99/1000" remains; " 0" before the dash parses to 0 because parse_decimal drops the
    // blank.
    if (range.substr(0, 5) == "bytes") range.remove_prefix(5);
    size_t dash = range.find('-');
    if (dash != std::string_view::npos && parse_decimal(range.substr(0, dash), h.range_start))
      h.has_range_start = true;
  }
  if (find_header(head, "Location: ", value)) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.has_location = true;
    h.location.assign(value);
  }
  // A 206 without Content-Length, or a length of 0, gets no body offset, so collect_body reads
  // nothing.
  if (h.complete && h.content_length != 0) h.body_offset = end;
  return h;
}
