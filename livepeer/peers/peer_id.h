#pragma once
// The 12-byte identity of a live peer: public IPv4, TCP listen port and adapter address. On the
// wire it is little-endian (ip at 0, port at 4, mac at 6).
#include <cstdint>
#include <cstring>

#include "shared/coding.h"

namespace livepeer {

struct peer_id {
  static constexpr size_t kWireSize = 12;

  uint32_t ip = 0;  // host byte order
  uint16_t port = 0;
  uint8_t mac[6] = {};

  static peer_id decode(const uint8_t* p) {
    peer_id id;
    id.ip = orvo::DecodeFixed32LE(p);
    id.port = orvo::DecodeFixed16LE(p + 4);
    std::memcpy(id.mac, p + 6, 6);
    return id;
  }
  void encode(uint8_t* p) const {
    orvo::EncodeFixed32LE(p, ip);
    orvo::EncodeFixed16LE(p + 4, port);
    std::memcpy(p + 6, mac, 6);
  }
};

inline bool operator==(const peer_id& a, const peer_id& b) {
  return a.ip == b.ip && a.port == b.port && std::memcmp(a.mac, b.mac, 6) == 0;
}
inline bool operator!=(const peer_id& a, const peer_id& b) { return !(a == b); }

// The order of every map keyed by peer id: ip, then port, then the address bytes, all unsigned.
// Peers compare each other's ids with it, so it is not the byte order of the wire form.
inline bool operator<(const peer_id& a, const peer_id& b) {
  if (a.ip != b.ip) return a.ip < b.ip;
  if (a.port != b.port) return a.port < b.port;
  return std::memcmp(a.mac, b.mac, 6) < 0;
}

}  // namespace livepeer
