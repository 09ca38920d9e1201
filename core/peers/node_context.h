#pragma once
// The engine's picture of itself on the network: its own peer record (and beside it, never on the
// wire, each address's interface broadcast address), its index-server client, the records store,
// its socket and the heartbeat's tick counter with the per-second speed rings.
// Owned by the engine; lives until the engine's destructor, after every download is gone.
#include <atomic>
#include <cstdint>
#include <memory>

#include "index/indexserver.h"
#include "peers/peer_messages.h"
#include "base/status_key_claims.h"

class DataVault;
class udp_socket;

class node_context {
 public:
  static constexpr int kRingSize = 15;

  node_context();
  node_context(const node_context&) = delete;
  node_context& operator=(const node_context&) = delete;

  // From the engine's start, once the port is bound: a fresh node id and up to three local IPv4
  // addresses (up, not loopback), each with the port and its interface's broadcast address, which
  // the socket then accepts as broadcast destinations.
  void node_init(udp_socket* socket, uint16_t port);

  // One heartbeat step: the new tick.
  uint32_t advance() { return tick.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t now() const { return tick.load(std::memory_order_relaxed); }
  // Writes one second's speeds at the rings' positions, moves them on and clears the slot ahead,
  // so 14 samples are live.
  void push_speeds(float p2p_download_speed, float p2p_upload_speed);
  // The first 32-bit word of the node id, as it lies in memory (little-endian).
  uint32_t id_word() const;

  // Sends one message to every tracker of the ready table (a copy: the index client's lock is not
  // held while sending); with `about`, only to trackers whose group is 0 or divides the rid's first
  // word. The number of datagrams sent.
  template <class Body>
  int send_to_trackers(uint8_t type, Body& body, const rid* about);

  peer_info self;
  // broadcasts[i]: the broadcast address (network order) of self.addresses[i]'s interface; 0 when
  // it has none.
  uint32_t broadcasts[peer_info::kMaxAddresses] = {};
  indexserver index;
  std::atomic<DataVault*> records{nullptr};
  udp_socket* socket = nullptr;
  std::atomic<uint32_t> tick{0};
  float download_ring[kRingSize] = {};
  uint8_t download_pos = 0;
  float upload_ring[kRingSize] = {};
  uint8_t upload_pos = 0;
  status_key_claims status_keys;
  // Set when HTTP work may be given out before the next 20-tick pass: a run ended, a job started
  // or a read found nothing. Shared with the transfer threads, which may outlive the engine.
  std::shared_ptr<std::atomic<bool>> assignment_wanted = std::make_shared<std::atomic<bool>>(false);
  void want_assignment() { assignment_wanted->store(true, std::memory_order_release); }
};

template <class Body>
int node_context::send_to_trackers(uint8_t type, Body& body, const rid* about) {
  const tracker_table table = index.trackers();
  int sent = 0;
  for (int i = 0; i < table.count && i < tracker_table::kMaxTrackers; ++i) {
    const tracker_entry& t = table.entries[i];
    if (about && t.group != 0 && about->word() % t.group != 0) continue;
    if (send_message(socket, type, body, t.ip, t.port)) ++sent;
  }
  return sent;
}
