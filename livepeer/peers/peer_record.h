#pragma once
// The 30-byte description of a live peer, as it travels in tracker requests and replies, the
// peer handshake, peer lists and the broker keep-alive. Little-endian; IPv4 addresses are host
// order numbers (a.b.c.d is a<<24|b<<16|c<<8|d), so they travel as d, c, b, a.
#include <cstdint>

#include "peers/peer_id.h"

namespace livepeer {

struct peer_record {
  static constexpr size_t kWireSize = 30;
  static constexpr size_t kAddrOffset = 12;  // the tracker's "peer_addr": bytes 12-29
  static constexpr size_t kAddrSize = 18;

  peer_id id;
  uint32_t public_ip = 0;
  uint32_t local_ip = 0;  // equals public_ip when the peer is not behind NAT
  uint32_t broker_ip = 0;
  uint16_t broker_port = 0;
  uint8_t nat_type = 0;    // 'P', 'S', 'U', 'F', 'I', 'R'; 0 before any is known
  uint8_t upnp_state = 0;  // 'P', 'S', 0 when not mapped
  uint16_t upnp_port = 0;

  void encode(uint8_t* p) const;
  static peer_record decode(const uint8_t* p);
  // Bytes 12-29 only; the id is left as it is.
  void encode_addr(uint8_t* p) const;
  void decode_addr(const uint8_t* p);
};

bool operator==(const peer_record& a, const peer_record& b);
inline bool operator!=(const peer_record& a, const peer_record& b) { return !(a == b); }

}  // namespace livepeer
