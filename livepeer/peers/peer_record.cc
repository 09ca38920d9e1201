/*
 * Converts a peer_record to and from its 30-byte little-endian wire form: the id goes through
 * peer_id's own coding at the start, and the address fields fill the 18 bytes from kAddrOffset on.
 * encode_addr and decode_addr also work on that address block alone.
 */
#include "peers/peer_record.h"

#include "shared/coding.h"

namespace livepeer {

void peer_record::encode(uint8_t* p) const {
  id.encode(p);
  encode_addr(p + kAddrOffset);
}

peer_record peer_record::decode(const uint8_t* p) {
  peer_record r;
  r.id = peer_id::decode(p);
  r.decode_addr(p + kAddrOffset);
  return r;
}

void peer_record::encode_addr(uint8_t* p) const {
  // Offsets are relative to the address block: u32 addresses at 0, 4 and 8, broker_port at 12, the
  // two state bytes at 14 and 15, and upnp_port at 16, so the block ends at 18 = kAddrSize.
  orvo::EncodeFixed32LE(p, public_ip);
  orvo::EncodeFixed32LE(p + 4, local_ip);
  orvo::EncodeFixed32LE(p + 8, broker_ip);
  orvo::EncodeFixed16LE(p + 12, broker_port);
  p[14] = nat_type;
  p[15] = upnp_state;
  orvo::EncodeFixed16LE(p + 16, upnp_port);
}

void peer_record::decode_addr(const uint8_t* p) {
  public_ip = orvo::DecodeFixed32LE(p);
  local_ip = orvo::DecodeFixed32LE(p + 4);
  broker_ip = orvo::DecodeFixed32LE(p + 8);
  broker_port = orvo::DecodeFixed16LE(p + 12);
  nat_type = p[14];
  upnp_state = p[15];
  upnp_port = orvo::DecodeFixed16LE(p + 16);
}

// Compares the id and every address field.
bool operator==(const peer_record& a, const peer_record& b) {
  return a.id == b.id && a.public_ip == b.public_ip && a.local_ip == b.local_ip &&
         a.broker_ip == b.broker_ip && a.broker_port == b.broker_port &&
         a.nat_type == b.nat_type && a.upnp_state == b.upnp_state && a.upnp_port == b.upnp_port;
}

}  // namespace livepeer
