#pragma once
// A node's record on the on-demand peer network: its id and up to three of its IPv4 addresses.
// This is the in-memory record; on the wire it is encoded field by field.
#include <cstdint>

struct peer_address {
  uint32_t ip = 0;         // network order
  uint32_t port_word = 0;  // low 16 bits: the UDP port in network order
};

struct peer_info {
  static constexpr int kMaxAddresses = 3;

  uint8_t node_id[16] = {};
  peer_address observed;  // as a third party saw the node; zero in a node's own record
  peer_address addresses[kMaxAddresses];
  uint8_t count = 0;
};
