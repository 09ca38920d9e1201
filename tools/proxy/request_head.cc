/*
 * Turns a request head into an absolute URL and a byte offset. head_end finds where the head
 * stops, and parse_request_head checks the request line and then the fields. parse_range and
 * parse_start turn a Range value or a query parameter into the offset through parse_offset, and a
 * Range field takes precedence.
 */
#include "request_head.h"

#include <cstdint>

#include "platform/text.h"

namespace proxy_stand_in {
namespace {

using platform::iequals;

// Trailing '\r' is removed along with spaces and tabs, so a value such as "bytes=5- \r" trims
// cleanly.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal of 1 to 10 digits in 0..2147483647.
bool parse_offset(std::string_view s, int& out) {
  if (s.empty() || s.size() > 10) return false;
  // int64_t holds the largest ten-digit value, 9999999999, so the loop cannot overflow before the
  // range check; "2147483648" is refused there.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 2147483647) return false;
  out = int(v);
  return true;
}

bool parse_range(std::string_view value, int& out) {
  value = trim(value);
  // "bytes=" is matched case-insensitively; any other unit, such as "items=", is refused.
  if (value.size() < 6 || !iequals(value.substr(0, 6), "bytes=")) return false;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return false;
  size_t dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;  // suffix ranges have no start
  std::string_view last = trim(value.substr(dash + 1));
  // The end part must be digits but may be empty, and its value is never used.
  for (char c : last)
    if (c < '0' || c > '9') return false;
  return parse_offset(trim(value.substr(0, dash)), out);
}

// 1: the query's first "start=" gave an offset; 0: none; -1: a bad one.
int parse_start(std::string_view url, int& out) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // The name must match from the start of the parameter, so "restart=5" is skipped. The first
    // start= decides even when later ones differ, and "start=" with nothing after it gives -1.
    if (param.substr(0, 6) == "start=") return parse_offset(param.substr(6), out) ? 1 : -1;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return 0;
}

}  // namespace

size_t head_end(std::string_view received) {
  for (size_t i = 0; i < received.size(); ++i) {
    if (received[i] != '\n') continue;
    // Both "\n\n" and "\n\r\n" count as the blank line, so LF and CRLF heads both end here; the
    // result points just past it.
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
  }
  return 0;
}

bool parse_request_head(std::string_view head, request& out) {
  while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
  size_t eol = head.find('\n');
  if (eol == std::string_view::npos) return false;
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  head.remove_prefix(eol + 1);

  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || line.substr(0, sp1) != "GET") return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // The version must begin with "HTTP/" but is not checked further.
  if (version.substr(0, 5) != "HTTP/" || version.find(' ') != std::string_view::npos) return false;
  if (target.size() <= 7 || !iequals(target.substr(0, 7), "http://")) return false;
  // Control bytes, including tab, and DEL are refused anywhere in the target.
  for (char c : target)
    if ((unsigned char)c <= 0x20 || c == 0x7f) return false;

  int offset = 0;
  bool have_range = false;
  while (!head.empty()) {
    eol = head.find('\n');
    std::string_view field = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    // An empty field is the blank line, and anything after it is ignored; a last field with no
    // newline is still parsed.
    if (field.empty()) break;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    // Only the first Range field is parsed, and a bad one refuses the whole head; later Range
    // fields still need a colon.
    if (!have_range && iequals(trim(field.substr(0, colon)), "Range")) {
      if (!parse_range(field.substr(colon + 1), offset)) return false;
      have_range = true;
    }
  }
  // When a Range is present, start= is not examined, so a bad start= is then accepted.
  if (!have_range && parse_start(target, offset) < 0) return false;
  out.url = std::string(target);
  out.offset = offset;
  return true;
}

}  // namespace proxy_stand_in
