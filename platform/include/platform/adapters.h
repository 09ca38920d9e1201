#pragma once
// Network adapters, as IP Helper's adapter list gave them: built from getifaddrs (AF_INET
// addresses, AF_PACKET hardware address and type) and the routing table (the gateway). The source
// can be replaced in tests.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr int kAdapterTypeEthernet = 6;  // MIB_IF_TYPE_ETHERNET; ARPHRD_ETHER maps to it
constexpr int kAdapterTypeOther = 1;

struct Adapter {
  std::string name;
  int type = kAdapterTypeOther;
  uint8_t mac[8] = {};
  uint32_t mac_len = 0;
  std::vector<uint32_t> ipv4;  // host byte order
  uint32_t gateway = 0;        // the interface's default gateway, host byte order; 0 for none
};

std::vector<Adapter> list_adapters();

// Replaces the adapter source for the process; an empty function restores getifaddrs.
void set_adapter_source(std::function<std::vector<Adapter>()> source);

// The default gateway of each interface from the text of /proc/net/route: among the interface's
// routes with destination 0, mask 0 and the flags UP and GATEWAY, the one of the lowest metric
// (the first of equal ones). Lines that do not read as a route are skipped.
std::map<std::string, uint32_t> parse_route_table(std::string_view text);

}  // namespace platform
