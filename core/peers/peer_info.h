#pragma once
// A node's record on the on-demand peer network: its id and up to three of its IPv4 addresses,
// and the peer list that carries several of them. These are the in-memory records; on the wire
// they are encoded field by field (archive_peer_info, archive_peer_list):
//   peer_info: id (16), observed address (8), count (1), count x {IPv4 (4), port word (4)}
//   peer list: count (1, at most 40), id (16), count x peer_info
#include <cstdint>

class message_archive;

struct peer_address {
  uint32_t ip = 0;         // network order
  uint32_t port_word = 0;  // low 16 bits: the UDP port in network order

  // The UDP port in network order.
  uint16_t port() const { return uint16_t(port_word & 0xFFFF); }
};

struct peer_info {
  static constexpr int kMaxAddresses = 3;

  uint8_t node_id[16] = {};
  peer_address observed;  // as a third party saw the node; zero in a node's own record
  peer_address addresses[kMaxAddresses];
  uint8_t count = 0;

  // The id's first 32-bit word (little-endian): the key of every map of peers.
  uint32_t id_word() const;
};

struct peer_list {
  static constexpr int kMaxEntries = 40;

  uint8_t count = 0;
  uint8_t id[16] = {};  // zero in the lists this engine sends
  peer_info entries[kMaxEntries];
};

// Both directions. The count is clamped to 3 before writing and after reading, and the slots past
// it are zeroed after reading, so a reused record keeps no stale address.
bool archive_peer_info(message_archive& archive, peer_info& info);
// Both directions; the count is clamped to 40. A list cut short fails as a whole.
bool archive_peer_list(message_archive& archive, peer_list& list);
// True when the record has an address and its observed address is one of them (IPv4 and port
// word both equal): a peer that a third party saw where it says it is.
bool observed_is_own(const peer_info& info);
