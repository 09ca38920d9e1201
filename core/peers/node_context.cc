/*
 * Fills in the node's own record at start-up and keeps its per-second speed rings. node_init draws
 * a random node id, then walks the IPv4 interfaces that are up and not loopback, records up to
 * three of them with the port and their broadcast address, and hands every such interface's
 * broadcast address to the socket. push_speeds moves both rings on together.
 */
#include "peers/node_context.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

#include "peers/udp_socket.h"

namespace {

// Retries after short reads and EINTR; on any other error fills the rest from std::random_device.
void random_bytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
    } else if (r < 0 && errno != EINTR) {
      std::random_device device;
      for (; got < n; ++got) out[got] = uint8_t(device());
    }
  }
}

void advance_ring(float* ring, uint8_t& pos, float value) {
  ring[pos] = value;
  pos = uint8_t((pos + 1) % node_context::kRingSize);
  // e.g. at pos 14 the value lands in slot 14, pos wraps to 0 and slot 0 is cleared for the next
  // sample.
  ring[pos] = 0.0f;
}

}  // namespace

node_context::node_context() = default;

void node_context::node_init(udp_socket* s, uint16_t port) {
  socket = s;
  random_bytes(self.node_id, sizeof self.node_id);
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return;
  uint8_t count = 0;
  // Every interface's broadcast address, listed or not, is a destination only for the greeting.
  std::vector<uint32_t> destinations;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    uint32_t broadcast = 0;
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
        i->ifa_broadaddr->sa_family == AF_INET)
      broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
    if (broadcast) destinations.push_back(broadcast);
    // Past the third address the loop goes on only to collect broadcast destinations.
    if (count == peer_info::kMaxAddresses) continue;
    self.addresses[count].ip = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    self.addresses[count].port_word = htons(port);
    broadcasts[count] = broadcast;
    ++count;
  }
  ::freeifaddrs(head);
  self.count = count;
  if (socket) socket->set_broadcast_addresses(destinations);
}

void node_context::push_speeds(float p2p_download_speed, float p2p_upload_speed) {
  advance_ring(download_ring, download_pos, p2p_download_speed);
  advance_ring(upload_ring, upload_pos, p2p_upload_speed);
}

uint32_t node_context::id_word() const { return self.id_word(); }
