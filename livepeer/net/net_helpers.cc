/*
 * Collects stateless helpers: decimal and dotted-quad parsing, URL host and port extraction with
 * optional IPv4 name resolution, thin socket wrappers, and adapter lookup over the platform
 * adapter list. The remaining functions delegate to hex, MD5, module path and version record code.
 * parse_host_port chains host_of_url, port_of and either dotted_quad_value or resolve_ipv4.
 * resolve_host_port and parse_ip_port build on the same pieces.
 */
#include "net/net_helpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/adapters.h"
#include "platform/library.h"
#include "platform/log.h"
#include "platform/version_record.h"
#include "shared/hex.h"
#include "shared/md5.h"

namespace livepeer {

std::string_view trim_blanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

uint64_t parse_u64(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // There is no overflow check: the value wraps modulo 2^64.
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

int32_t parse_i32_saturating(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;  // magnitude, capped just past the int32 range
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Capping at 2^31 keeps the loop from overflowing. It lets "-2147483648" give INT32_MIN, while
    // "99999999999" gives INT32_MAX and its negation INT32_MIN.
    if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
  }
  if (negative) return int32_t(-v);  // -2^31 fits
  return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

bool is_dotted_quad(std::string_view text) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    int value = 0;
    // The read stops after four digits, so a long run such as "12345" fails as more than three
    // digits instead of overflowing value.
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + (text[i++] - '0');
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return false;
    // "01" is refused; a lone "0" is allowed.
    if (digits > 1 && text[start] == '0') return false;
  }
  return i == text.size();
}

uint32_t dotted_quad_value(std::string_view text) {
  uint32_t ip = 0, part = 0;
  for (char c : text) {
    if (c == '.') {
      ip = (ip << 8) | part;
      part = 0;
    } else {
      part = part * 10 + uint32_t(c - '0');
    }
  }
  return (ip << 8) | part;
}

std::string dotted_quad_text(uint32_t ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                ip & 255);
  return buf;
}

uint32_t to_hex_upper(uint32_t count, char* out, const uint8_t* data, uint32_t out_size) {
  // Two digits are written per byte: count 10 with out_size 9 converts 4 bytes into 8 digits and
  // puts the NUL at index 8.
  uint32_t n = count < out_size / 2 ? count : out_size / 2;
  orvo::hex_upper(data, n, out);
  if (2 * n < out_size) out[2 * n] = '\0';
  return n;
}

bool host_of_url(std::string_view url, std::string& host) {
  // The scheme is looked for anywhere, not only at the start; without it, the whole text up to the
  // first "/" is the host.
  size_t start = url.find("http://");
  start = start == std::string_view::npos ? 0 : start + 7;
  size_t end = url.find('/', start);
  if (end == std::string_view::npos) end = url.size();
  if (end == start || end - start >= 1024) return false;
  host.assign(url.substr(start, end - start));
  return true;
}

namespace {

// The port text as atoi reads it; false outside 0-65535.
bool port_of(std::string_view text, uint16_t& port) {
  // This reads digits after blanks and a sign up to the first non-digit, so "80x" gives 80, and an
  // empty port text gives 0, which is accepted.
  int32_t v = parse_i32_saturating(text);
  if (v < 0 || v > 65535) return false;
  port = uint16_t(v);
  return true;
}

bool resolve_ipv4(const std::string& name, uint32_t& ip) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Only IPv4 stream addresses are asked for; the first AF_INET entry wins, and the result list is
  // freed once obtained.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      ok = true;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

bool parse_host_port(std::string_view text, uint32_t& ip, uint16_t& port) {
  std::string host_text;
  // The host text may still carry ":port" here, and the 255 limit counts it too.
  if (!host_of_url(text, host_text) || host_text.size() > 255) return false;
  std::string_view host = host_text;
  uint16_t p = 80;
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!port_of(host.substr(colon + 1), p)) return false;
    host = host.substr(0, colon);
  }
  // An embedded NUL would cut the name short when it is handed to getaddrinfo as a C string.
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  uint32_t addr = 0;
  if (is_dotted_quad(host)) {
    addr = dotted_quad_value(host);
  } else if (!resolve_ipv4(std::string(host), addr)) {
    return false;
  }
  ip = addr;
  port = p;
  return true;
}

bool resolve_host_port(std::string_view text, std::string& out) {
  uint32_t ip;
  uint16_t port;
  if (!parse_host_port(text, ip, port)) return false;
  out = dotted_quad_text(ip) + ":" + std::to_string(port);
  return true;
}

bool parse_ip_port(std::string_view text, uint16_t default_port, uint32_t& ip, uint16_t& port) {
  // The 127 limit covers the address and its port text together.
  if (text.size() > 127) return false;
  std::string_view host = text;
  uint16_t p = default_port;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    if (!port_of(text.substr(colon + 1), p)) return false;
    host = text.substr(0, colon);
  }
  if (!is_dotted_quad(host)) return false;
  ip = dotted_quad_value(host);
  port = p;
  return true;
}

namespace {

using name_call = int (*)(int, sockaddr*, socklen_t*);

bool socket_name(name_call call, socket_t s, uint32_t& ip, uint16_t& port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // A non-IPv4 socket fails just as a failing call does.
  if (call(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  ip = ntohl(a.sin_addr.s_addr);
  port = ntohs(a.sin_port);
  return true;
}

}  // namespace

bool local_address(socket_t s, uint32_t& ip, uint16_t& port) {
  return socket_name(&::getsockname, s, ip, port);
}

bool peer_address(socket_t s, uint32_t& ip, uint16_t& port) {
  return socket_name(&::getpeername, s, ip, port);
}

socket_t connect_blocking(uint32_t ip, uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
  socket_t s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  // Any failure other than an interrupt closes the socket before answering -1.
  if (rc != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool set_keepalive(socket_t s) {
  int on = 1, idle = 3, interval = 3;
  // The options are set in order, and the first failure stops the rest; errno is what gets
  // printed.
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    platform::out_printf("WSAIoctl Error %d", errno);
    return false;
  }
  return true;
}

namespace {

// The first adapter holding `ip`, or the first Ethernet one when `ip` is 0.
const platform::Adapter* pick_adapter(const std::vector<platform::Adapter>& list, uint32_t ip) {
  for (const platform::Adapter& a : list) {
    bool match = false;
    if (ip == 0) {
      match = a.type == platform::kAdapterTypeEthernet;
    } else {
      // match stays true once any of the adapter's addresses equals ip.
      for (uint32_t addr : a.ipv4) match = match || addr == ip;
    }
    if (match) return &a;
  }
  return nullptr;
}

}  // namespace

std::array<uint8_t, 8> adapter_mac(uint32_t ip) {
  std::array<uint8_t, 8> mac{};
  const std::vector<platform::Adapter> list = platform::list_adapters();
  if (const platform::Adapter* a = pick_adapter(list, ip)) {
    // At most 8 bytes are copied; the array starts zeroed, so a missing adapter or a short address
    // leaves zeros.
    uint32_t n = a->mac_len < mac.size() ? a->mac_len : uint32_t(mac.size());
    std::memcpy(mac.data(), a->mac, n);
  }
  return mac;
}

bool network_adapter(uint32_t ip, platform::Adapter& adapter) {
  const std::vector<platform::Adapter> list = platform::list_adapters();
  // 0 and any 127.x.x.x address fall back to the first Ethernet adapter.
  const bool local = ip != 0 && (ip >> 24) != 127;
  const platform::Adapter* a = pick_adapter(list, local ? ip : 0);
  if (!a) return false;
  adapter = *a;
  return true;
}

bool readable_now(socket_t s) {
  pollfd p{};
  p.fd = s;
  p.events = POLLIN;
  // poll runs only for a non-negative socket, with zero wait; an error or hang-up also counts, so
  // the following read reports it.
  return s >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

std::string md5_hex(const void* data, size_t length) { return orvo::md5_hex_upper(data, length); }

bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

bool module_path_of(const void* address, std::string& path) {
  return platform::module_path_of(address, path);
}

bool file_product_version(const std::string& path, std::string& version) {
  return platform::read_version_record(path, "ProductVersion", version);
}

}  // namespace livepeer
