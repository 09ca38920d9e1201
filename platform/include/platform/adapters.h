#pragma once
// Network adapters, as IP Helper's adapter list gave them: built from getifaddrs (AF_INET
// addresses, AF_PACKET hardware address and type). The source can be replaced in tests.
#include <cstdint>
#include <functional>
#include <string>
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
};

std::vector<Adapter> list_adapters();

// Replaces the adapter source for the process; an empty function restores getifaddrs.
void set_adapter_source(std::function<std::vector<Adapter>()> source);

}  // namespace platform
