// The 30-byte peer record: field layout, both directions, and the order of peer ids.
#include "peers/peer_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace livepeer {
namespace {

TEST(PeerRecord, WireLayout) {
  peer_record r;
  r.id.ip = 0x7F000001;
  r.id.port = 20801;
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(r.id.mac, mac, 6);
  r.public_ip = 0x7F000001;
  r.local_ip = 0xC0A80102;
  r.broker_ip = 0x0A000003;
  r.broker_port = 9000;
  r.nat_type = 'U';
  r.upnp_state = 'P';
  r.upnp_port = 31000;
  uint8_t wire[30];
  r.encode(wire);
  const uint8_t want[30] = {0x01, 0x00, 0x00, 0x7F, 0x41, 0x51, 1,    2,    3,    4,
                            5,    6,    0x01, 0x00, 0x00, 0x7F, 0x02, 0x01, 0xA8, 0xC0,
                            0x03, 0x00, 0x00, 0x0A, 0x28, 0x23, 'U',  'P',  0x18, 0x79};
  EXPECT_EQ(std::string(reinterpret_cast<char*>(wire), 30),
            std::string(reinterpret_cast<const char*>(want), 30));
  EXPECT_EQ(peer_record::decode(wire), r);

  peer_record addr_only;
  addr_only.decode_addr(wire + peer_record::kAddrOffset);
  EXPECT_EQ(addr_only.id, peer_id{});
  EXPECT_EQ(addr_only.local_ip, 0xC0A80102u);
  EXPECT_EQ(addr_only.upnp_port, 31000);
}

TEST(PeerRecord, IdOrderIsNumericNotBytewise) {
  // The wire bytes of these ids order the other way round: the ip is little-endian.
  peer_id a, b;
  a.ip = 0x01000002;  // wire 02 00 00 01
  b.ip = 0x02000001;  // wire 01 00 00 02
  EXPECT_TRUE(a < b);
  b.ip = a.ip;
  a.port = 0x0201;
  b.port = 0x0102;
  EXPECT_TRUE(b < a);
  b.port = a.port;
  a.mac[5] = 1;
  EXPECT_TRUE(b < a);
  std::map<peer_id, int> m{{a, 1}, {b, 2}};
  EXPECT_EQ(m.begin()->second, 2);
}

}  // namespace
}  // namespace livepeer
