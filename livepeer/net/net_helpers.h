#pragma once
// Small helpers of the service's own HTTP and socket code: text parsing, addresses, socket
// options, the adapter address, and the library's own file and version. None of them throws or
// keeps state on failure. Addresses and ports are in host byte order.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/interfaces.h"
#include "platform/adapters.h"
#include "platform/text.h"

namespace livepeer {

// Characters 9 to 13 and the space.
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
std::string_view trim_blanks(std::string_view s);
// Equal but for the case of ASCII letters.
using platform::iequals;

// Decimal digits from the start up to the first non-digit; no sign. Wraps modulo 2^64 on
// overflow, as the callers' protocols never send such values. "" gives 0.
uint64_t parse_u64(std::string_view text);

// The atol reading used by settings: leading blanks, optional sign, digits; anything else ends
// the number ("abc" gives 0). Saturates to the int32 range.
int32_t parse_i32_saturating(std::string_view text);

// Four dot-separated decimal parts, each 0-255 without a leading zero, nothing after the fourth.
bool is_dotted_quad(std::string_view text);
// `text` must satisfy is_dotted_quad.
uint32_t dotted_quad_value(std::string_view text);
std::string dotted_quad_text(uint32_t ip);

// Writes two upper-case hex digits per byte for min(count, out_size / 2) bytes and a NUL when room
// is left. Answers the number of bytes converted.
uint32_t to_hex_upper(uint32_t count, char* out, const uint8_t* data, uint32_t out_size);

// The host text of a URL: after the first "http://" (from the start when there is none) up to
// the next "/". False when it is empty or 1024 characters or longer.
bool host_of_url(std::string_view url, std::string& host);

// Host and port of an address text such as "a.b.c.d:port", "name" or "http://name:port/path".
// The port defaults to 80. A dotted quad is taken as is, any other name is resolved (IPv4, first
// address). False for an empty or over-long (> 255) host, a port outside 0-65535, or a name that
// does not resolve.
bool parse_host_port(std::string_view text, uint32_t& ip, uint16_t& port);
// parse_host_port, then "a.b.c.d:port" into `out`.
bool resolve_host_port(std::string_view text, std::string& out);
// "a.b.c.d[:port]" without name resolution; at most 127 characters.
bool parse_ip_port(std::string_view text, uint16_t default_port, uint32_t& ip, uint16_t& port);

bool local_address(socket_t s, uint32_t& ip, uint16_t& port);
// The other end of a connected socket.
bool peer_address(socket_t s, uint32_t& ip, uint16_t& port);
// A blocking TCP connect; the socket, or -1 on failure.
socket_t connect_blocking(uint32_t ip, uint16_t port);
// TCP keep-alive with 3 s idle time and 3 s interval. A failure is printed.
bool set_keepalive(socket_t s);

// The hardware address of the adapter that holds `ip`, or of the first Ethernet adapter when `ip`
// is 0: the first 6 bytes are the address, all zero when there is none.
std::array<uint8_t, 8> adapter_mac(uint32_t ip);
// The adapter that reaches the network from `ip`: the one holding it when it is non-zero and
// outside 127.0.0.0/8, else the first Ethernet adapter. False when there is none.
bool network_adapter(uint32_t ip, platform::Adapter& adapter);

// True when the socket has something to read now (a zero-wait poll).
bool readable_now(socket_t s);

// The MD5 of the bytes as 32 upper-case hexadecimal digits, the service's form of a file flag.
std::string md5_hex(const void* data, size_t length);

// write() until every byte is out, retrying interrupted calls. Safe in a signal handler.
bool write_all(int fd, const void* data, size_t length);

// The full path of the loaded module that holds `address`.
bool module_path_of(const void* address, std::string& path);
// The "ProductVersion" of the file's version record, read without loading the file.
bool file_product_version(const std::string& path, std::string& version);

}  // namespace livepeer
