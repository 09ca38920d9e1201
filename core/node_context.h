#pragma once
// The engine's picture of itself on the network: its own peer record, its index-server client, the
// records store, the send buffer and the heartbeat's tick counter with the per-second speed rings.
// Owned by the engine; lives until the engine's destructor, after every download is gone.
#include <atomic>
#include <cstdint>
#include <memory>

#include "index/indexserver.h"
#include "peers/peer_info.h"
#include "download/status_key_claims.h"

class DataVault;
class udp_socket;

class node_context {
 public:
  static constexpr int kRingSize = 15;
  static constexpr size_t kSendBufferSize = 4096;

  node_context();
  node_context(const node_context&) = delete;
  node_context& operator=(const node_context&) = delete;

  // From the engine's start, once the port is bound: a fresh node id and up to three local IPv4
  // addresses (up, not loopback), each with the port.
  void node_init(udp_socket* socket, uint16_t port);

  // One heartbeat step: the new tick.
  uint32_t advance() { return tick.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t now() const { return tick.load(std::memory_order_relaxed); }
  // Writes one second's speeds at the rings' positions, moves them on and clears the slot ahead,
  // so 14 samples are live.
  void push_speeds(float p2p_download_speed, float p2p_upload_speed);
  // The first 32-bit word of the node id, as it lies in memory (little-endian).
  uint32_t id_word() const;

  peer_info self;
  indexserver index;
  std::atomic<DataVault*> records{nullptr};
  udp_socket* socket = nullptr;
  std::unique_ptr<uint8_t[]> send_buffer;
  std::atomic<uint32_t> tick{0};
  float download_ring[kRingSize] = {};
  uint8_t download_pos = 0;
  float upload_ring[kRingSize] = {};
  uint8_t upload_pos = 0;
  status_key_claims status_keys;
};
