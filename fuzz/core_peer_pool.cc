// The candidate pool fed a run of datagrams from a few sources (one of them a broadcast address,
// as a forged source would be) and of tick steps, read from the input:
//   0x00-0x1F  the clock moves (b + 1) x 20 ms and the pool ticks
//   0x20-0x3F  the clock moves (b - 0x1F) x 1000 ms and the pool ticks
//   0x40-0x4F  a peer source asks: query_trackers, then hand_out_candidates (n = b & 15)
//   0x50-0xFF  a datagram from source b & 3: two length bytes (mod 4097), then that many bytes
// After every step: at most 100 candidates, every pool index free or listed once, and nothing
// handed to the socket for a destination that it refuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/stub_stream.h"
#include "peers/node_context.h"
#include "peers/backup.h"
#include "peers/peer_messages.h"

namespace {

// Keeps nothing; aborts on a send that the real socket would refuse.
class checking_socket : public udp_socket {
 public:
  checking_socket() : udp_socket(nullptr) {}
  bool send_to(uint32_t ip, uint32_t port_word, const uint8_t* data, int length,
               bool broadcast) override {
    if (!data || length <= 0 || refuses(ip, port_word, broadcast)) abort();
    return true;
  }
};

class one_held_video : public stub_stream {
 public:
  bool pick_resource(rid& out) override {
    std::memset(out.bytes, 0x33, 16);
    orvo::EncodeFixed32LE(out.bytes, 0x11111111);
    return true;
  }
};

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
uint16_t port(uint16_t host_order) { return uint16_t(host_order >> 8 | host_order << 8); }

struct source {
  uint32_t ip;
  uint16_t port;
};

void check(backup& pool) {
  if (pool.size() > size_t(backup::kMaxCandidates)) abort();
  std::vector<int> all = pool.free_indexes();
  const std::vector<int> listed = pool.listed_indexes();
  if (listed.size() != pool.size()) abort();
  all.insert(all.end(), listed.begin(), listed.end());
  std::sort(all.begin(), all.end());
  if (all.size() != size_t(backup::kMaxCandidates)) abort();
  for (int i = 0; i < backup::kMaxCandidates; ++i)
    if (all[size_t(i)] != i) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static checking_socket socket;
  static const bool broadcasts_set = [] {
    socket.set_broadcast_addresses({ip(10, 77, 0, 255)});
    return true;
  }();
  (void)broadcasts_set;
  static one_held_video files;
  const source sources[4] = {{ip(127, 0, 0, 1), port(4000)},
                             {ip(10, 77, 0, 5), port(35681)},
                             {ip(10, 77, 0, 6), port(35682)},
                             {ip(10, 77, 0, 255), port(35681)}};

  node_context node;
  node.socket = &socket;
  std::memset(node.self.node_id, 0xEE, 16);
  node.self.count = 1;
  node.self.addresses[0] = {ip(10, 77, 0, 2), port(35681)};
  tracker_table trackers;
  trackers.count = 1;
  trackers.entries[0] = {ip(10, 77, 0, 1), port(5000), 0};
  node.index.set_trackers(trackers);
  node.tick = 100000;
  backup pool(&node, &files);

  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    if (op < 0x40) {
      node.tick += op < 0x20 ? (op + 1u) * 20u : (op - 0x1Fu) * 1000u;
      pool.backup_tick(node.now());
    } else if (op < 0x50) {
      rid wanted;
      std::memset(wanted.bytes, 0x33, 16);
      orvo::EncodeFixed32LE(wanted.bytes, 0x11111111);
      pool.query_trackers(wanted);
      pool.hand_out_candidates(wanted, op & 15, 0);
    } else {
      if (size - at < 2) break;
      const size_t length = std::min<size_t>(size_t(data[at] << 8 | data[at + 1]) % 4097,
                                             size - at - 2);
      at += 2;
      const source& from = sources[op & 3];
      if (length > 0)
        pool.backup_dispatch(data[at], data + at, int(length), from.ip, from.port);
      at += length;
    }
    check(pool);
  }
  return 0;
}
