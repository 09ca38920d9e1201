/*
 * Lists the machine's network adapters, or whatever a replaceable source gives instead.
 * system_adapters walks getifaddrs and merges each interface's link-layer entry (type, hardware
 * address) and IPv4 entries into one Adapter per name. It then sets each adapter's gateway from
 * the default routes that parse_route_table finds in /proc/net/route. A source set with
 * set_adapter_source replaces the whole walk.
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace platform {
namespace {

// Guards only g_source; list_adapters copies the function under it and calls the copy unlocked, so
// a slow source does not block set_adapter_source.
std::mutex g_mutex;
std::function<std::vector<Adapter>()> g_source;

// The returned reference lasts only until the next append, since emplace_back may move the
// vector's elements.
Adapter& adapter_named(std::vector<Adapter>& list, const char* name) {
  for (auto& a : list)
    if (a.name == name) return a;
  list.emplace_back();
  list.back().name = name;
  return list.back();
}

// Reading stops once 4 MiB are held, though the last 16 KiB chunk may carry the text past that.
constexpr size_t kMaxRouteTable = 4 << 20;

// 1 to 8 hexadecimal digits, nothing else.
bool read_hex32(std::string_view s, uint32_t& v) {
  // More than 8 digits could not fit in 32 bits; "ff" gives 255.
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | uint32_t(d);
  }
  return true;
}

bool read_dec32(std::string_view s, uint32_t& v) {
  // Up to 10 digits are summed in 64 bits so that "4294967296" fails the UINT32_MAX check instead
  // of wrapping.
  if (s.empty() || s.size() > 10) return false;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + uint64_t(c - '0');
  }
  if (x > UINT32_MAX) return false;
  v = uint32_t(x);
  return true;
}

std::string read_route_file() {
  std::ifstream in("/proc/net/route", std::ios::binary);
  std::string text;
  char chunk[16384];
  while (in && text.size() < kMaxRouteTable) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, size_t(in.gcount()));
  }
  return text;
}

// IP Helper's list leaves the loopback interface out; so do we.
std::vector<Adapter> system_adapters() {
  std::vector<Adapter> list;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return list;
  // An interface shows up once per address family: its AF_PACKET entry gives type and hardware
  // address, and each AF_INET entry adds one host-order address.
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    int family = i->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      Adapter& a = adapter_named(list, i->ifa_name);
      a.type = ll->sll_hatype == ARPHRD_ETHER ? kAdapterTypeEthernet : kAdapterTypeOther;
      // Clamped so that a larger sll_halen cannot copy past the end of mac.
      a.mac_len = ll->sll_halen <= sizeof a.mac ? ll->sll_halen : sizeof a.mac;
      memcpy(a.mac, ll->sll_addr, a.mac_len);
    } else if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      adapter_named(list, i->ifa_name).ipv4.push_back(ntohl(in->sin_addr.s_addr));
    }
  }
  freeifaddrs(head);
  // An adapter with no usable default route keeps the gateway it was created with.
  const std::map<std::string, uint32_t> gateways = parse_route_table(read_route_file());
  for (Adapter& a : list) {
    auto g = gateways.find(a.name);
    if (g != gateways.end()) a.gateway = g->second;
  }
  return list;
}

}  // namespace

std::vector<Adapter> list_adapters() {
  std::function<std::vector<Adapter>()> source;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    source = g_source;
  }
  return source ? source() : system_adapters();
}

std::map<std::string, uint32_t> parse_route_table(std::string_view text) {
  constexpr uint32_t kUp = 0x1, kGateway = 0x2;
  std::map<std::string, std::pair<uint32_t, uint32_t>> best;  // name -> {metric, gateway}
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    std::string_view f[8];
    size_t n = 0;
    while (n < 8) {
      const size_t b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) break;
      line.remove_prefix(b);
      const size_t e = line.find_first_of(" \t\r");
      f[n++] = line.substr(0, e);
      line.remove_prefix(e == std::string_view::npos ? line.size() : e);
    }
    // A line counts only when all eight fields are present and parse; the header line fails at
    // "Destination".
    uint32_t destination, gateway, flags, metric, mask;
    if (n < 8 || !read_hex32(f[1], destination) || !read_hex32(f[2], gateway) ||
        !read_hex32(f[3], flags) || !read_dec32(f[6], metric) || !read_hex32(f[7], mask))
      continue;  // the header line, or not a route
    // Only default routes (destination and mask both 0) that are up, go through a gateway and name
    // a nonzero one are kept.
    if (destination != 0 || mask != 0 || (flags & (kUp | kGateway)) != (kUp | kGateway) ||
        gateway == 0)
      continue;
    // The kernel prints the address's network-order bytes as one host-order number.
    const uint32_t ip = ntohl(gateway);
    // The lowest metric wins for each interface, and the first line stays on a tie: eth0 with
    // metric 100 and then 50 keeps the gateway of the metric-50 line.
    auto [it, fresh] = best.try_emplace(std::string(f[0]), metric, ip);
    if (!fresh && metric < it->second.first) it->second = {metric, ip};
  }
  std::map<std::string, uint32_t> out;
  for (const auto& [name, route] : best) out[name] = route.second;
  return out;
}

void set_adapter_source(std::function<std::vector<Adapter>()> source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = std::move(source);
}

}  // namespace platform
