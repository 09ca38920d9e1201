#include "net/url_split.h"

#include <cctype>

namespace {

bool starts_with_http(std::string_view s) {
  static constexpr std::string_view kScheme = "http://";
  if (s.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != kScheme[i]) return false;
  return true;
}

bool parse_port(std::string_view text, uint16_t& port) {
  if (text.empty()) return true;  // "host:" keeps the default
  // Five digits are enough for any port up to 65535, and the cap also keeps v from overflowing in
  // the loop below.
  if (text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  // Port 0 fails, and so does "70000", which passes the length check.
  if (v == 0 || v > 65535) return false;
  port = uint16_t(v);
  return true;
}

}  // namespace

bool url_split(std::string_view address, url_parts& out) {
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  if (!starts_with_http(address)) return false;
  std::string_view rest = address.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  size_t at = authority.rfind('@');
  // Userinfo such as "user:pw@" is dropped; rfind takes the last '@', so "a@b@host" leaves "host".
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
  }
  uint16_t port = 80;
  if (host.empty() || !parse_port(port_text, port)) return false;

  size_t path_end = target.find_first_of("?#");
  size_t path_length = path_end == std::string_view::npos ? target.size() : path_end;
  if (path_length <= 1) return false;

  out.host.assign(host.substr(0, kMaxUrlPart));
  out.port = port;
  out.path.assign(target.substr(0, kMaxUrlPart));
  return true;
}
