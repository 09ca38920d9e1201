// The candidate pool's query path: peer lists from trackers, tracker queries, hand-outs of
// candidates and the replies that take them out, on a node whose socket records the sends.
#include <gtest/gtest.h>

#include "peer_harness.h"
#include "peers/backup.h"

namespace core_testing {
namespace {

using namespace peer_protocol;

const rid kRid = make_rid(9);

class Pool : public ::testing::Test {
 protected:
  void deliver(const std::vector<uint8_t>& d, const char* from = "127.0.0.9", uint16_t port = 7000) {
    pool.backup_dispatch(d[0], d.data(), int(d.size()), ip_of(from), port_of(port));
  }

  void use_trackers(std::vector<uint8_t> groups) {
    tracker_table table;
    table.count = uint8_t(groups.size());
    for (size_t i = 0; i < groups.size(); ++i)
      table.entries[i] = {ip_of("127.0.0.9"), port_of(uint16_t(7000 + i)), groups[i]};
    tn.node.index.set_trackers(table);
  }

  void fill(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      pool.add_candidate(make_info(0x50000000 + i), ip_of("127.0.0.3"), port_of(uint16_t(5000 + i)));
  }

  size_t sent(uint8_t type) { return tn.socket.of_type(type).size(); }

  test_node tn;
  memory_stream files;
  backup pool{&tn.node, &files};
};

TEST_F(Pool, PeerListEntriesSeenWhereTheySayTheyAreComeFirstWithThatAddress) {
  peer_list_body b;
  b.list.count = 4;
  // Seen at its listed address (the port word's high bits aside).
  b.list.entries[0] = make_info(0x01010101, "10.2.0.1", 4001);
  b.list.entries[0].observed = {ip_of("10.2.0.1"), uint32_t(port_of(4001)) | 0x30000u};
  // Seen elsewhere (behind a translator): no address yet.
  b.list.entries[1] = make_info(0x02020202, "192.168.1.5", 4002);
  b.list.entries[1].observed = {ip_of("10.2.0.2"), port_of(4002)};
  b.list.entries[2] = make_info(tn.node.id_word(), "10.2.0.3", 4003);  // the engine itself
  b.list.entries[2].observed = b.list.entries[2].addresses[0];
  b.list.entries[3] = make_info(0x04040404, "10.2.0.4", 4004);
  b.list.entries[3].observed = b.list.entries[3].addresses[0];
  pool.add_candidate(make_info(0x09090909), 0, 0);
  deliver(datagram_of(kPeerList, b));

  auto c = pool.candidates();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0]->remote.id_word(), 0x04040404u);
  EXPECT_EQ(c[1]->remote.id_word(), 0x01010101u);
  EXPECT_EQ(c[1]->ip, ip_of("10.2.0.1"));
  EXPECT_EQ(c[1]->port, port_of(4001));
  EXPECT_EQ(c[2]->remote.id_word(), 0x09090909u);
  EXPECT_EQ(c[3]->remote.id_word(), 0x02020202u);
  EXPECT_EQ(c[3]->ip, 0u);
  EXPECT_EQ(pool.find(tn.node.id_word()), nullptr);

  // A known candidate moves only to a whole address.
  pool.add_candidate(make_info(0x01010101), ip_of("10.2.0.9"), 0);
  EXPECT_EQ(pool.find(0x01010101)->ip, ip_of("10.2.0.1"));
  pool.add_candidate(make_info(0x01010101), ip_of("10.2.0.9"), port_of(9));
  EXPECT_EQ(pool.find(0x01010101)->ip, ip_of("10.2.0.9"));

  // A list cut short adds nobody.
  auto cut = datagram_of(kPeerList, b);
  cut.resize(cut.size() - 1);
  b.list.entries[0] = make_info(0x0F0F0F0F, "10.2.0.15", 4015);
  deliver(cut);
  EXPECT_EQ(pool.size(), 4u);
}

TEST_F(Pool, HoldsAtMost100) {
  fill(101);
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.find(0x50000000 + 100), nullptr);
}

TEST_F(Pool, TrackersAreAskedLessOftenTheMoreCandidatesThereAre) {
  use_trackers({0, 3, 5});
  const struct {
    uint32_t candidates;
    uint32_t quiet;
  } cases[] = {{3, 500}, {20, 2000}};
  for (const auto& c : cases) {
    test_node node;
    backup p{&node.node, &files};
    node.node.index.set_trackers(tn.node.index.trackers());
    for (uint32_t i = 0; i < c.candidates; ++i) p.add_candidate(make_info(0x50000000 + i), 0, 0);
    const uint32_t t0 = node.now();
    p.query_trackers(kRid);
    // Group 3 divides 9, group 5 does not.
    EXPECT_EQ(node.socket.of_type(kFindPeers).size(), 2u);
    node.at(t0 + c.quiet);
    p.query_trackers(kRid);
    EXPECT_EQ(node.socket.of_type(kFindPeers).size(), 2u) << c.candidates;
    node.at(t0 + c.quiet + 1);
    p.query_trackers(kRid);
    ASSERT_EQ(node.socket.of_type(kFindPeers).size(), 4u) << c.candidates;
    auto ask = node.socket.of_type(kFindPeers)[2];
    EXPECT_EQ(ask.port_word, port_of(7000));
    EXPECT_EQ(ask.body<id_peer_body>().peer.id_word(), node.node.id_word());
  }
  fill(100);
  pool.query_trackers(kRid);
  tn.at(tn.now() + 100000);
  pool.query_trackers(kRid);
  EXPECT_EQ(sent(kFindPeers), 0u);
}

TEST_F(Pool, ACandidateIsQueriedOncePerSecondAndLeavesAtItsFifthHandOut) {
  pool.add_candidate(make_info(0x01010101), 0, 0);
  pool.add_candidate(make_info(0x02020202), ip_of("127.0.0.3"), port_of(5000));
  const uint32_t t0 = tn.now();
  const uint32_t at[] = {0, 999, 1000, 2000, 3000, 3999, 4000};
  const size_t queries[] = {1, 1, 2, 3, 4, 4, 4};
  for (size_t i = 0; i < 7; ++i) {
    tn.at(t0 + at[i]);
    pool.hand_out_candidates(kRid, 10, 131072);
    EXPECT_EQ(sent(kQueryResource), queries[i]) << at[i];
  }
  EXPECT_EQ(pool.find(0x02020202), nullptr);
  EXPECT_NE(pool.find(0x01010101), nullptr);
  auto q = tn.socket.of_type(kQueryResource)[0];
  EXPECT_EQ(q.ip, ip_of("127.0.0.3"));
  EXPECT_EQ(q.port_word, port_of(5000));
  auto body = q.body<query_resource_body>();
  EXPECT_EQ(body.resource.word(), kRid.word());
  EXPECT_EQ(body.offset, 131072u);
  EXPECT_EQ(body.tick, t0);
  EXPECT_EQ(body.asker.id_word(), tn.node.id_word());
}

TEST_F(Pool, OnlyTheCandidateItselfTakesItselfOutWithAYes) {
  pool.add_candidate(make_info(0x01010101), ip_of("127.0.0.3"), port_of(5000));
  resource_reply_body r;
  r.resource = kRid;
  r.holder = make_info(0x01010101);
  r.has = true;
  deliver(datagram_of(kResourceReply, r), "127.0.0.4", 5000);
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5001);
  r.has = false;
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5000);
  EXPECT_NE(pool.find(0x01010101), nullptr);
  r.has = true;
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5000);
  EXPECT_EQ(pool.find(0x01010101), nullptr);
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace core_testing
