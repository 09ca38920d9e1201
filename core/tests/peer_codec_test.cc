// The peer protocol's codec: every message type against bytes written out field by field from the
// protocol's layout, and the records' limits on hostile counts and lengths.
#include <gtest/gtest.h>

#include <functional>

#include "peer_harness.h"
#include "peers/message_archive.h"

namespace core_testing {
namespace {

// The records the goldens are made of.
const std::string kRid = "000102030405060708090a0b0c0d0e0f";
// The id that golden_id writes with its default first byte 0xa0, so it matches every body filled
// by golden_id.
const std::string kId = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
// id, observed 10.0.0.1:35681, count 1, 127.0.0.1:35682.
const std::string kInfo = kId + "0a000001" "8b610000" "01" "7f000001" "8b620000";
// id b0..bf, nothing observed, no address.
const std::string kBareInfo = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf" "0000000000000000" "00";

// Resource id 00..0f, whose hex form is kRid.
rid golden_rid() {
  rid r;
  for (int i = 0; i < 16; ++i) r.bytes[i] = uint8_t(i);
  return r;
}

// Byte i is first + i, so a first byte of 0xb0 gives b0..bf, the id in kBareInfo.
void golden_id(uint8_t (&id)[16], uint8_t first = 0xa0) {
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(first + i);
}

// The record that kInfo spells out byte by byte. port_of stores 35681 = 0x8B61 in network order,
// so the port word lies in memory as 8B 61 00 00.
peer_info golden_info() {
  peer_info p;
  golden_id(p.node_id);
  p.observed = {ip_of("10.0.0.1"), port_of(35681)};
  p.addresses[0] = {ip_of("127.0.0.1"), port_of(35682)};
  p.count = 1;
  return p;
}

// Only an id: nothing observed and a count of 0, which encodes as the 25 bytes of kBareInfo.
peer_info bare_info() {
  peer_info p;
  golden_id(p.node_id, 0xb0);
  return p;
}

std::string tail57() {
  std::string out;
  for (int i = 0; i < 57; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", (i * 7) & 0xff);
    out += b;
  }
  return out;
}

// One message type: its expected hex, a way to build and encode its body, and a decode-then-encode
// check.
struct golden {
  const char* name;
  std::string hex;
  std::function<std::vector<uint8_t>()> encode;
  // Decodes the bytes and encodes them again.
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&, bool&)> round_trip;
};

// The round trip default-constructs a Body, decodes into it, and re-encodes it under the golden's
// own type. On a failed decode it returns no bytes, and the caller sees the failure through ok.
template <class Body>
golden make_golden(const char* name, uint8_t type, std::string hex, std::function<Body()> build) {
  return golden{name, std::move(hex), [type, build] { return datagram_of(type, build()); },
                [type](const std::vector<uint8_t>& bytes, bool& ok) {
                  Body b;
                  ok = decode_message(bytes.data(), int(bytes.size()), b);
                  return ok ? datagram_of(type, b) : std::vector<uint8_t>{};
                }};
}

std::vector<golden> goldens() {
  using namespace peer_protocol;
  std::vector<golden> g;
  // Returns a builder rather than a body, so several goldens can share one shape with different
  // peer records.
  auto id_peer = [](peer_info p) {
    return [p] {
      id_peer_body b;
      b.resource = golden_rid();
      b.peer = p;
      return b;
    };
  };
  g.push_back(make_golden<id_peer_body>("find_peers", kFindPeers, "03" + kRid + kInfo,
                                        id_peer(golden_info())));
  // After the count byte 02 come 16 zero bytes: that is what this body encodes when only its list
  // is set.
  g.push_back(make_golden<peer_list_body>(
      "peer_list", kPeerList, "04" "02" + std::string(32, '0') + kInfo + kBareInfo, [] {
        peer_list_body b;
        b.list.count = 2;
        b.list.entries[0] = golden_info();
        b.list.entries[1] = bare_info();
        return b;
      }));
  // The tick and offset are little-endian, so 0x12345678 goes out as 78 56 34 12.
  g.push_back(make_golden<query_resource_body>(
      "query_resource", kQueryResource, "05" + kRid + kInfo + "78563412" "0807060504030201", [] {
        query_resource_body b;
        b.resource = golden_rid();
        b.asker = golden_info();
        b.tick = 0x12345678;
        b.offset = 0x0102030405060708ull;
        return b;
      }));
  g.push_back(make_golden<resource_reply_body>(
      "resource_reply", kResourceReply, "06" + kRid + "01" + kInfo + "78563412", [] {
        resource_reply_body b;
        b.resource = golden_rid();
        b.has = true;
        b.holder = golden_info();
        b.tick = 0x12345678;
        return b;
      }));
  // progress 50.0 = 0x42480000, ratio 0.5 = 0x3f000000; pieces 3 and 9228.
  g.push_back(make_golden<piece_request_body>(
      "piece_request", kPieceRequest,
      "07" + kRid + kId + "01000000" "78563412" "02" "00004842" "0000003f" "03000000" "0c240000",
      [] {
        // 9228 = 0x240C goes out as 0c 24 00 00.
        piece_request_body b;
        b.resource = golden_rid();
        golden_id(b.sender);
        b.sequence = 1;
        b.tick = 0x12345678;
        b.count = 2;
        b.progress = 50.0f;
        b.ratio = 0.5f;
        b.pieces[0] = 3;
        b.pieces[1] = 9228;
        return b;
      }));
  g.push_back(make_golden<piece_data_body>(
      "piece_data", kPieceData,
      "08" + kRid + kId + "01000000" "78563412" "07" "0c240000" "3900" + tail57(), [] {
        piece_data_body b;
        b.resource = golden_rid();
        golden_id(b.sender);
        b.sequence = 1;
        b.tick = 0x12345678;
        b.priority = 7;
        b.index = 9228;
        // 57 = 0x39, written as the two-byte length 39 00.
        b.length = 57;
        for (int i = 0; i < 57; ++i) b.data[i] = uint8_t((i * 7) & 0xff);
        return b;
      }));
  auto id_only = [] {
    id_body b;
    golden_id(b.id);
    return b;
  };
  g.push_back(make_golden<id_body>("peer_leave", kPeerLeave, "09" + kId, id_only));
  g.push_back(make_golden<id_body>("download_stop", kDownloadStop, "0a" + kId, id_only));
  g.push_back(make_golden<id_body>("upload_stop", kUploadStop, "0b" + kId, id_only));
  auto info_only = [] {
    peer_body b;
    b.peer = golden_info();
    return b;
  };
  g.push_back(make_golden<peer_body>("peer_introduce", kPeerIntroduce, "0c" + kInfo, info_only));
  g.push_back(make_golden<peer_hello_body>("peer_hello", kPeerHello, "0d" "01" + kInfo, [] {
    peer_hello_body b;
    b.ack = true;
    b.peer = golden_info();
    return b;
  }));
  g.push_back(make_golden<peer_body>("lan_hello", kLanHello, "0e" + kInfo, info_only));
  g.push_back(make_golden<id_peer_body>("resource_announce", kResourceAnnounce, "0f" + kRid + kInfo,
                                        id_peer(golden_info())));
  g.push_back(
      make_golden<peer_body>("tracker_keepalive", kTrackerKeepalive, "10" + kInfo, info_only));
  return g;
}

TEST(PeerCodec, EveryTypeBothWaysAndNoShorterDatagramDecodes) {
  for (const golden& g : goldens()) {
    const std::vector<uint8_t> expected = from_hex(g.hex);
    EXPECT_EQ(to_hex(g.encode()), g.hex) << g.name;
    bool ok = false;
    EXPECT_EQ(to_hex(g.round_trip(expected, ok)), g.hex) << g.name;
    EXPECT_TRUE(ok) << g.name;
    // Every strict prefix, from 0 bytes up to one byte short, must fail to decode. round_trip sets
    // ok on each call, so no earlier result carries over.
    for (size_t cut = 0; cut < expected.size(); ++cut) {
      std::vector<uint8_t> shorter(expected.begin(), expected.begin() + long(cut));
      g.round_trip(shorter, ok);
      EXPECT_FALSE(ok) << g.name << " cut at " << cut;
    }
  }
}

TEST(PeerCodec, HostileCountsAndLengths) {
  // A peer_info count of 5 reads 3 addresses; the echoed tick follows the third.
  std::string reply = "06" + kRid + "01" + kId + "0a000001" "8b610000" "05";
  for (int i = 1; i <= 3; ++i) reply += "7f00000" + std::to_string(i) + "8b620000";
  reply += "78563412";
  resource_reply_body r;
  auto bytes = from_hex(reply);
  ASSERT_TRUE(decode_message(bytes.data(), int(bytes.size()), r));
  EXPECT_EQ(r.holder.count, 3);
  EXPECT_EQ(r.holder.addresses[2].ip, ip_of("127.0.0.3"));
  EXPECT_EQ(r.tick, 0x12345678u);

  // A list that announces 40 entries and carries 2 fails whole.
  auto list = from_hex("04" "28" + std::string(32, '0') + kInfo + kBareInfo);
  peer_list_body l;
  EXPECT_FALSE(decode_message(list.data(), int(list.size()), l));

  // A bool byte of 2 reads as false.
  auto two = from_hex("06" + kRid + "02" + kInfo + "78563412");
  ASSERT_TRUE(decode_message(two.data(), int(two.size()), r));
  EXPECT_FALSE(r.has);

  // A request count of 3 reads as 2.
  auto three = from_hex("07" + kRid + kId + "01000000" "78563412" "03" "00004842" "0000003f"
                        "03000000" "04000000" "05000000");
  piece_request_body q;
  ASSERT_TRUE(decode_message(three.data(), int(three.size()), q));
  EXPECT_EQ(q.count, 2);
  EXPECT_EQ(q.pieces[1], 4u);

  // A piece of 1025 bytes fails, even when they are all there; so does one longer than the
  // datagram.
  piece_data_body d;
  // The length 01 04 is 1025 little-endian, and 1025 bytes of 0xaa do follow it.
  auto long_piece = from_hex("08" + kRid + kId + "01000000" "78563412" "07" "03000000" "0104" +
                             std::string(2 * 1025, 'a'));
  EXPECT_FALSE(decode_message(long_piece.data(), int(long_piece.size()), d));
  // The length 00 04 is 1024, but only 100 payload bytes follow.
  auto past_end = from_hex("08" + kRid + kId + "01000000" "78563412" "07" "03000000" "0004" +
                           std::string(2 * 100, 'a'));
  EXPECT_FALSE(decode_message(past_end.data(), int(past_end.size()), d));

  // A datagram over 4096 bytes is not read, however well it starts.
  std::vector<uint8_t> big = from_hex("09" + kId);
  big.resize(4097);
  id_body id;
  EXPECT_FALSE(decode_message(big.data(), int(big.size()), id));
}

TEST(PeerCodec, RecordRules) {
  // The port word goes out as its bytes lie in memory: 35681 as 8B 61 00 00.
  peer_body b;
  b.peer.count = 1;
  b.peer.addresses[0] = {ip_of("127.0.0.1"), port_of(35681)};
  auto bytes = datagram_of(peer_protocol::kLanHello, b);
  // Offset 26 is the type byte plus the 25 bytes of id, observed endpoint and count, so the first
  // address starts there.
  EXPECT_EQ(to_hex({bytes.begin() + 26, bytes.end()}), "7f0000018b610000");

  // A record written with a count over 3 goes out with 3; one read with fewer keeps no stale slot.
  b.peer.count = 9;
  b.peer.addresses[1] = b.peer.addresses[2] = b.peer.addresses[0];
  bytes = datagram_of(peer_protocol::kLanHello, b);
  // One type byte, a 25-byte record head, and exactly three 8-byte addresses. bytes[25] is the
  // count byte.
  EXPECT_EQ(bytes.size(), 1u + 25u + 24u);
  EXPECT_EQ(bytes[25], 3);
  auto one = from_hex("0e" + kInfo);
  // b still holds three addresses from the encode above. Decoding a one-address record must zero
  // slot 1 rather than leave it.
  ASSERT_TRUE(decode_message(one.data(), int(one.size()), b));
  EXPECT_EQ(b.peer.count, 1);
  EXPECT_EQ(b.peer.addresses[1].ip, 0u);

  // observed_is_own wants the whole port word equal.
  peer_info p = golden_info();
  EXPECT_FALSE(observed_is_own(p));
  p.observed = p.addresses[0];
  EXPECT_TRUE(observed_is_own(p));
  // Bit 16 lies outside the two port bytes, so the endpoints now differ only in the upper half of
  // the word.
  p.observed.port_word |= 0x10000;
  EXPECT_FALSE(observed_is_own(p));
  // A zeroed observed endpoint with no addresses has nothing to match.
  p.observed = {};
  p.count = 0;
  EXPECT_FALSE(observed_is_own(p));

  // A primitive that does not fit moves nothing.
  uint8_t buffer[6] = {};
  // The writer starts at offset 1, so the first u32 ends at 5, leaving one byte free.
  message_archive w = message_archive::writer(buffer, 6, 1);
  uint32_t v = 1;
  uint16_t s = 2;
  EXPECT_TRUE(w.archive_u32(v));
  // Four bytes don't fit in the one left, and the position stays at 5.
  EXPECT_FALSE(w.archive_u32(v));
  EXPECT_EQ(w.position(), 5);
  // A zero-length copy fits even in a full or nearly full buffer.
  EXPECT_TRUE(w.archive_bytes(buffer, 0));
  EXPECT_FALSE(w.archive_u16(s));
  // A reader with no buffer refuses a two-byte read that its stated length of 6 would allow.
  message_archive none = message_archive::reader(nullptr, 6, 0);
  EXPECT_FALSE(none.archive_u16(s));
}

}  // namespace
}  // namespace core_testing
