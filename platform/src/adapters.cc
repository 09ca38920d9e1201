#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::function<std::vector<Adapter>()> g_source;

Adapter& adapter_named(std::vector<Adapter>& list, const char* name) {
  for (auto& a : list)
    if (a.name == name) return a;
  list.emplace_back();
  list.back().name = name;
  return list.back();
}

// IP Helper's list leaves the loopback interface out; so do we.
std::vector<Adapter> system_adapters() {
  std::vector<Adapter> list;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return list;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    int family = i->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      Adapter& a = adapter_named(list, i->ifa_name);
      a.type = ll->sll_hatype == ARPHRD_ETHER ? kAdapterTypeEthernet : kAdapterTypeOther;
      a.mac_len = ll->sll_halen <= sizeof a.mac ? ll->sll_halen : sizeof a.mac;
      memcpy(a.mac, ll->sll_addr, a.mac_len);
    } else if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      adapter_named(list, i->ifa_name).ipv4.push_back(ntohl(in->sin_addr.s_addr));
    }
  }
  freeifaddrs(head);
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

void set_adapter_source(std::function<std::vector<Adapter>()> source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = std::move(source);
}

}  // namespace platform
