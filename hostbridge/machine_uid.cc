/*
 * Builds the machine identifier. FirstAddress picks one adapter address from the interface list.
 * MakeMachineUid formats the disk number and that address as text, widens it to UTF-16LE bytes and
 * shapes the MD5 hex digest into the braced, dashed form.
 */
#include "machine_uid.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "md5_checksum.h"
#include "platform/text.h"

namespace CLIENT {

namespace {
// The adapter buffer of the original held 16 adapter records.
constexpr size_t kMaxAdapters = 16;
}  // namespace

bool SystemAdapterSource::FirstAddress(uint8_t mac[6]) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return false;
  struct Entry {
    int index;
    size_t len;
    uint8_t addr[8];
  };
  std::vector<Entry> adapters;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    // Only link-layer entries count. sll_halen is capped at 8 so the copy stays inside addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    Entry e{ll->sll_ifindex, std::min<size_t>(ll->sll_halen, 8), {}};
    memcpy(e.addr, ll->sll_addr, e.len);
    adapters.push_back(e);
  }
  freeifaddrs(head);
  // A list longer than kMaxAdapters fails as a whole; it is not cut down to its first entries.
  if (adapters.empty() || adapters.size() > kMaxAdapters) return false;
  // The sort by index makes the choice independent of the order getifaddrs returns. The first
  // entry with 6 bytes wins, so index 2 beats index 3 even when both qualify.
  std::sort(adapters.begin(), adapters.end(),
            [](const Entry& a, const Entry& b) { return a.index < b.index; });
  for (const Entry& e : adapters) {
    if (e.len != 6) continue;
    memcpy(mac, e.addr, 6);
    return true;
  }
  return false;
}

std::string MakeMachineUid(uint64_t disk_number, AdapterSource& adapters) {
  char text[64];
  // n is at most 20 digits, so the 17 address characters always fit in 64. Example: 123 with
  // 00:1a:2b:3c:4d:5e gives "12300-1a-2b-3c-4d-5e".
  int n = snprintf(text, sizeof text, "%" PRIu64, disk_number);
  uint8_t mac[6];
  if (adapters.FirstAddress(mac))
    snprintf(text + n, sizeof text - size_t(n), "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5]);
  std::u16string wide = platform::utf8_to_utf16(text);
  std::string bytes;
  // Each UTF-16 unit is stored low byte first.
  for (char16_t c : wide) {
    bytes.push_back(char(c & 0xFF));
    bytes.push_back(char(c >> 8));
  }
  Common::CMD5Checksum md5;
  // For the 20-character example, the digest covers 20 bytes, which are the first 10 characters.
  std::string hex = md5.HexDigest(bytes.data(), wide.size());
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12) + "}";
}

}  // namespace CLIENT
