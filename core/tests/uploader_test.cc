// The uploader serving a video held in memory, driven by datagrams and ticks on a node whose socket
// records what would be sent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "peer_harness.h"
#include "peers/uploader.h"

namespace core_testing {
namespace {

using namespace peer_protocol;

// The id under which the fixture registers the video; a query for any other id finds no holder.
const rid kRid = make_rid(0x21212121);
constexpr uint32_t kLength = 10000;  // pieces 0-9, the last of 784 bytes

class Uploader : public ::testing::Test {
 protected:
  // The body runs only after every member is built, so kRid is added to files after up already
  // points at files.
  Uploader() : video(video_bytes(kLength)) { files.add(kRid, video); }

  void deliver(const std::vector<uint8_t>& d, const char* from, uint16_t port) {
    // The first byte of the datagram is passed as its type.
    up.uploader_dispatch(d[0], d.data(), int(d.size()), ip_of(from), port_of(port));
  }

  // A query from node `word` at 127.0.0.1:port; the reply it got, if any.
  void query(uint32_t word, uint16_t port, const rid& r = kRid, const char* from = "127.0.0.1",
             uint32_t tick = 4242) {
    query_resource_body q;
    q.resource = r;
    q.asker = make_info(word);
    // Replies echo this tick back to the asker.
    q.tick = tick;
    q.offset = 3072;
    deliver(datagram_of(kQueryResource, q), from, port);
  }

  void request(uint32_t word, uint16_t port, std::vector<uint32_t> pieces, float progress = 0.0f,
               float ratio = 0.0f, const char* from = "127.0.0.1", uint32_t sequence = 9) {
    piece_request_body b;
    b.resource = kRid;
    // Built from the same word that query hands to make_info, which is how a request names a peer
    // admitted by query(word, ...).
    make_id(b.sender, word, 0x77);
    b.sequence = sequence;
    b.tick = 777;
    b.count = uint8_t(pieces.size());
    // Only the first two indices are copied.
    for (size_t i = 0; i < pieces.size() && i < 2; ++i) b.pieces[i] = pieces[i];
    b.progress = progress;
    b.ratio = ratio;
    deliver(datagram_of(kPieceRequest, b), from, port);
  }

  // Moves the node's clock first, so the tick sees t as the current time.
  void tick_at(uint32_t t) {
    tn.at(t);
    up.uploader_tick(t);
  }

  // Every send of that type since the fixture was built, in order; tests index into it as it
  // grows.
  std::vector<sent_datagram> sent(uint8_t type) { return tn.socket.of_type(type); }

  test_node tn{0x0A0A0A0A, 1000000};
  memory_stream files;
  uploader up{&tn.node, &files};
  std::vector<uint8_t> video;
};

TEST_F(Uploader, AQueryIsAnsweredAndAHolderAdmitsTheAsker) {
  query(0x01010101, 4001);
  auto replies = sent(kResourceReply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].ip, ip_of("127.0.0.1"));
  EXPECT_EQ(replies[0].port_word, port_of(4001));
  auto r = replies[0].body<resource_reply_body>();
  EXPECT_TRUE(r.has);
  EXPECT_EQ(r.tick, 4242u);
  EXPECT_EQ(r.resource.word(), kRid.word());
  EXPECT_EQ(r.holder.id_word(), tn.node.id_word());
  EXPECT_EQ(r.holder.count, 1);
  // Answering as a holder also admits the asker.
  ASSERT_NE(up.find(0x01010101), nullptr);

  // An id the stream does not hold is answered with has false and admits nobody.
  query(0x02020202, 4002, make_rid(0x99999999));
  EXPECT_FALSE(sent(kResourceReply)[1].body<resource_reply_body>().has);
  EXPECT_EQ(up.find(0x02020202), nullptr);
  EXPECT_EQ(up.peer_count(), 1u);
}

TEST_F(Uploader, PiecesCarryTheirBytesAndNothingPastTheEnd) {
  query(0x01010101, 4001);
  request(0x01010101, 4001, {3, 4});
  // Piece 10 would start at 10240, past the 10000 bytes, so only pieces 3, 4 and 9 go out, the
  // last of 784 bytes.
  request(0x01010101, 4001, {9, 10});
  auto pieces = sent(kPieceData);
  ASSERT_EQ(pieces.size(), 3u);
  const uint32_t offsets[] = {3072, 4096, 9216};
  const uint16_t lengths[] = {1024, 1024, 784};
  for (int i = 0; i < 3; ++i) {
    auto p = pieces[size_t(i)].body<piece_data_body>();
    EXPECT_EQ(uint64_t(p.index) * 1024, offsets[i]);
    ASSERT_EQ(p.length, lengths[i]);
    EXPECT_TRUE(std::equal(p.data, p.data + p.length, video.begin() + offsets[i])) << i;
    // Sequence 9 and tick 777 are the request helper's defaults, echoed in each piece.
    EXPECT_EQ(p.sequence, 9u);
    EXPECT_EQ(p.tick, 777u);
    EXPECT_EQ(p.resource.word(), kRid.word());
    EXPECT_EQ(pieces[size_t(i)].port_word, port_of(4001));
  }
}

TEST_F(Uploader, APeerIsServedOnlyAtTheAddressItWasAdmittedFrom) {
  query(0x01010101, 4001);
  // Another IP, another port, and a sender never admitted each get no pieces.
  request(0x01010101, 4001, {1}, 0, 0, "127.0.0.2");
  request(0x01010101, 4002, {1});
  request(0x05050505, 4001, {1});  // never admitted
  EXPECT_TRUE(sent(kPieceData).empty());
  query(0x01010101, 4009);  // a query naming it from elsewhere gets nothing
  EXPECT_EQ(sent(kResourceReply).size(), 1u);
  // Leave and stop from the admitted IP but the wrong port leave the peer in place.
  for (uint8_t type : {kPeerLeave, kDownloadStop}) {
    id_body b;
    make_id(b.id, 0x01010101, 0x77);
    deliver(datagram_of(type, b), "127.0.0.1", 4002);
    EXPECT_NE(up.find(0x01010101), nullptr);
  }
  id_body stop;
  make_id(stop.id, 0x01010101, 0x77);
  deliver(datagram_of(kDownloadStop, stop), "127.0.0.1", 4001);
  EXPECT_EQ(up.find(0x01010101), nullptr);
  // A stop at the peer's own request sends no upload stop back.
  EXPECT_TRUE(sent(kUploadStop).empty());
}

TEST_F(Uploader, The36thIsToldYesButNotServed) {
  for (uint32_t i = 0; i < 35; ++i) query(0x30000000 + i, uint16_t(5000 + i));
  EXPECT_EQ(up.peer_count(), 35u);
  // 20 ms on is far from the 5000 ms silence limit, so all 35 stay. None has been attached 30 s,
  // so none can be evicted.
  tick_at(tn.now() + 20);
  query(0x40404040, 4040);
  // The reply still says the video is held, though the asker is not admitted.
  EXPECT_TRUE(sent(kResourceReply).back().body<resource_reply_body>().has);
  EXPECT_EQ(up.find(0x40404040), nullptr);
  request(0x40404040, 4040, {1});
  EXPECT_TRUE(sent(kPieceData).empty());
  EXPECT_TRUE(sent(kUploadStop).empty());
}

TEST_F(Uploader, ANewAskerEvictsTheHighestRatioPeerAttachedOver30sAgoOncePerSecond) {
  const uint32_t t0 = tn.now();
  for (uint32_t i = 0; i < 35; ++i) query(0x30000000 + i, uint16_t(5000 + i));
  tn.at(t0 + 31000);
  // Each peer reports ratio i, so peer 34 has the highest. These requests also count as hearing
  // from the peers, so the 31 s gap does not drop them as silent.
  for (uint32_t i = 0; i < 35; ++i) request(0x30000000 + i, uint16_t(5000 + i), {}, 0, float(i));
  tick_at(t0 + 31000);
  query(0x40404040, 4040);
  ASSERT_NE(up.find(0x40404040), nullptr);
  EXPECT_EQ(up.find(0x30000000 + 34), nullptr);
  auto stops = sent(kUploadStop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].port_word, port_of(5000 + 34));

  // 999 ms after the eviction is under a second, so this asker evicts nobody and is not admitted.
  tn.at(t0 + 31999);
  query(0x50505050, 4050);
  EXPECT_EQ(up.find(0x50505050), nullptr);
  EXPECT_EQ(up.peer_count(), 35u);
  EXPECT_EQ(sent(kUploadStop).size(), 1u);
}

TEST_F(Uploader, ASilentPeerIsDroppedAfter5000Ms) {
  query(0x01010101, 4001);
  const uint32_t heard = tn.now();
  // Exactly 5000 ms of silence is still kept; 5001 ms drops the peer.
  tick_at(heard + 5000);
  EXPECT_NE(up.find(0x01010101), nullptr);
  tick_at(heard + 5001);
  EXPECT_EQ(up.find(0x01010101), nullptr);
  auto stops = sent(kUploadStop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].port_word, port_of(4001));
  // The stop carries this node's own id.
  EXPECT_EQ(stops[0].body<id_body>().id[0], tn.node.self.node_id[0]);
}

TEST_F(Uploader, RankingAndPriorities) {
  // Equal ratios: only the peer attached first is ranked.
  query(0x01010101, 4001);
  // 10 ms later, so peer 1 is attached first.
  tn.at(tn.now() + 10);
  query(0x02020202, 4002);
  request(0x02020202, 4002, {}, 50, 1.0f);
  request(0x01010101, 4001, {}, 50, 1.0f);
  tick_at(tn.now());
  // Both report ratio 1; only the earlier one appears in the ranking, with priority 1.
  EXPECT_EQ(up.ranking(), std::vector<uint32_t>{0x01010101});
  EXPECT_EQ(up.find(0x01010101)->priority, 1);
  EXPECT_EQ(up.find(0x02020202)->priority, 0);

  // A ratio or progress that is not finite counts as 0.
  request(0x02020202, 4002, {}, std::numeric_limits<float>::quiet_NaN(),
          std::numeric_limits<float>::infinity());
  EXPECT_EQ(up.find(0x02020202)->ratio, 0.0f);
  EXPECT_EQ(up.find(0x02020202)->progress, 0.0f);
  tick_at(tn.now());
  // Peer 2 now has ratio 0 and peer 1 ratio 1; both are ranked, the lower ratio first.
  EXPECT_EQ(up.ranking(), (std::vector<uint32_t>{0x02020202, 0x01010101}));
}

// Each case gives, per peer, the progress it reports, the priority set before one tick and the
// priority expected after.
TEST_F(Uploader, PriorityWalks) {
  const struct {
    std::vector<float> progress;
    std::vector<int> before, after;
  } cases[] = {
      {{50}, {255}, {255}},
      {{100}, {4}, {5}},
      {{50, 100, 50}, {10, 10, 10}, {11, 10, 10}},
      {{50, 50, 50}, {0, 0, 1}, {1, 1, 1}},
      {{50, 50, 100, 50, 100}, {0, 1, 2, 0, 255}, {1, 2, 2, 2, 249}},
  };
  uint32_t round = 0;
  for (const auto& c : cases) {
    // A fresh node and uploader per case, so no peer carries over; files still holds the video.
    test_node node{0x0A0A0A0A, 1000000};
    uploader u{&node.node, &files};
    const size_t n = c.progress.size();
    for (size_t i = 0; i < n; ++i) {
      query_resource_body q;
      q.resource = kRid;
      q.asker = make_info(uint32_t(0x60000000 + i));
      auto d = datagram_of(kQueryResource, q);
      // Dispatched directly because the fixture's helpers drive up, not u.
      u.uploader_dispatch(d[0], d.data(), int(d.size()), ip_of("127.0.0.1"), port_of(uint16_t(6000 + i)));
      piece_request_body b;
      b.resource = kRid;
      make_id(b.sender, uint32_t(0x60000000 + i), 0x77);
      b.progress = c.progress[i];
      b.ratio = float(i + 1);  // ranked in peer order
      d = datagram_of(kPieceRequest, b);
      u.uploader_dispatch(d[0], d.data(), int(d.size()), ip_of("127.0.0.1"), port_of(uint16_t(6000 + i)));
      // Overwritten after admission, so the tick starts from the case's values.
      u.find(uint32_t(0x60000000 + i))->priority = uint8_t(c.before[i]);
    }
    // No time passes, so no peer is dropped as silent.
    u.uploader_tick(node.now());
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(u.find(uint32_t(0x60000000 + i))->priority, c.after[i]) << "case " << round << " peer " << i;
    ++round;
  }
}

}  // namespace
}  // namespace core_testing
