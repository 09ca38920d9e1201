// The candidate pool: what each message does to it, its tick (expiry, greetings, announcements),
// serving find_peers for others, peer lists from trackers, tracker queries, hand-outs of
// candidates and the replies that take them out, on a node whose socket records the sends.
#include <gtest/gtest.h>

#include <algorithm>

#include "peer_harness.h"
#include "peers/backup.h"
#include "peers/pending_queries.h"

namespace core_testing {
namespace {

using namespace peer_protocol;

// The resource most tests use; its first word, 9, is the key the announcement tests later read
// back from a candidate's announced map.
const rid kRid = make_rid(9);

// A cache whose pick_resource gives a set rid, or nothing while none is set.
class picking_stream : public stub_stream {
 public:
  // Leaves out untouched and reports false while held is null; otherwise copies the pointed-to
  // rid, so the rid must outlive every tick that may call this.
  bool pick_resource(rid& out) override {
    if (!held) return false;
    out = *held;
    return true;
  }
  const rid* held = nullptr;
};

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

  // Counts every recorded send of that type since the socket's record was last cleared, not just
  // the latest.
  size_t sent(uint8_t type) { return tn.socket.of_type(type).size(); }

  // A candidate known at 127.0.0.<host>:<port> that announced `announced` (nothing when 0).
  void addressed(uint32_t word, const char* host, uint16_t port, uint32_t announced = 0) {
    // With an announcement the candidate enters through dispatch, like a real sender, and the
    // announcement is stamped at the current tick; rid 0 therefore cannot be announced through
    // this helper.
    if (announced == 0) {
      pool.add_candidate(make_info(word), ip_of(host), port_of(port));
      return;
    }
    id_peer_body a;
    a.resource = make_rid(announced);
    a.peer = make_info(word);
    deliver(datagram_of(kResourceAnnounce, a), host, port);
  }

  // Each pool index is free or listed, once.
  size_t listed_and_free() {
    // An index appearing in both lists, or twice in one, fails the calling test; a count of 100
    // then means every pool index is accounted for exactly once.
    std::vector<int> all = pool.free_indexes();
    for (int i : pool.listed_indexes()) all.push_back(i);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    return all.size();
  }

  test_node tn;
  picking_stream files;
  // Members are built in declaration order, and the pool keeps pointers to tn.node and files, so
  // both must stay declared above it.
  backup pool{&tn.node, &files};
};

// Every message that comes from the candidate itself gives it the datagram's source.
TEST_F(Pool, SendersAreAddedWhereTheirDatagramCameFrom) {
  query_resource_body q;
  q.resource = kRid;
  q.asker = make_info(0x05050505, "192.168.0.5", 1);
  peer_hello_body h;
  h.ack = true;
  h.peer = make_info(0x0D0D0D0D, "192.168.0.13", 1);
  peer_body lan;
  lan.peer = make_info(0x0E0E0E0E, "192.168.0.14", 1);
  id_peer_body a;
  a.resource = kRid;
  a.peer = make_info(0x0F0F0F0F, "192.168.0.15", 1);
  const struct {
    std::vector<uint8_t> datagram;
    uint32_t word;
  } cases[] = {{datagram_of(kQueryResource, q), 0x05050505},
               {datagram_of(kPeerHello, h), 0x0D0D0D0D},
               {datagram_of(kLanHello, lan), 0x0E0E0E0E},
               {datagram_of(kResourceAnnounce, a), 0x0F0F0F0F}};
  uint16_t port = 6000;
  for (const auto& c : cases) {
    // Advancing 7 ms per case makes last_activity == now show the stamp came from this very
    // datagram.
    tn.at(tn.now() + 7);
    deliver(c.datagram, "127.0.0.5", ++port);
    backup_peer* added = pool.find(c.word);
    ASSERT_NE(added, nullptr) << int(c.datagram[0]);
    EXPECT_EQ(added->ip, ip_of("127.0.0.5"));
    EXPECT_EQ(added->port, port_of(port));
    EXPECT_EQ(added->last_activity, tn.now());
    // A sender is put at the front of the candidate list.
    EXPECT_EQ(pool.candidates().front(), added);
  }
  EXPECT_TRUE(tn.socket.sent.empty());
}

TEST_F(Pool, TheEngineNeverBecomesItsOwnCandidate) {
  const peer_info self = make_info(tn.node.id_word(), "10.1.0.1", 35681);
  query_resource_body q;
  q.asker = self;
  peer_hello_body h;
  h.peer = self;
  peer_body p;
  p.peer = self;
  id_peer_body a;
  a.resource = kRid;
  a.peer = self;
  peer_list_body l;
  l.list.count = 1;
  l.list.entries[0] = self;
  // Seen at its own address, the list entry would otherwise be taken as addressed.
  l.list.entries[0].observed = self.addresses[0];
  const std::vector<uint8_t> datagrams[] = {
      datagram_of(kQueryResource, q), datagram_of(kPeerHello, h), datagram_of(kLanHello, p),
      datagram_of(kPeerIntroduce, p), datagram_of(kResourceAnnounce, a), datagram_of(kPeerList, l)};
  for (const auto& d : datagrams) deliver(d, "10.1.0.1", 35681);
  // The direct add is refused as well, not just the six dispatched messages.
  pool.add_candidate(self, ip_of("10.1.0.1"), port_of(35681));
  EXPECT_EQ(pool.size(), 0u);
  // Nor does it greet itself when its own LAN greeting comes back.
  EXPECT_TRUE(tn.socket.sent.empty());
}

TEST_F(Pool, AGreetingIsAnsweredOnlyWhenItAsksForOne) {
  const struct {
    uint8_t ack_byte;
    bool answered;
  } cases[] = {{0, true}, {2, true}, {1, false}};
  uint16_t port = 6000;
  for (const auto& c : cases) {
    tn.socket.sent.clear();
    peer_hello_body h;
    h.peer = make_info(0x13000000u + port, "192.168.0.13", 1);
    auto d = datagram_of(kPeerHello, h);
    // Byte 1, just after the type byte, is where the greeting's ack flag sits in the datagram.
    d[1] = c.ack_byte;
    deliver(d, "127.0.0.5", ++port);
    ASSERT_EQ(tn.socket.sent.size(), c.answered ? 1u : 0u) << int(c.ack_byte);
    if (!c.answered) continue;
    // The answer goes to the datagram's source, carries ack set, the engine's id and its own
    // address 10.1.0.1.
    const sent_datagram& s = tn.socket.sent[0];
    EXPECT_EQ(s.ip, ip_of("127.0.0.5"));
    EXPECT_EQ(s.port_word, port_of(port));
    auto answer = s.body<peer_hello_body>();
    EXPECT_TRUE(answer.ack);
    EXPECT_EQ(answer.peer.id_word(), tn.node.id_word());
    EXPECT_EQ(answer.peer.addresses[0].ip, ip_of("10.1.0.1"));
  }
}

TEST_F(Pool, AnIntroducedPeerIsGreetedWhereItsRecordSaysNotAtTheIntroducer) {
  addressed(0x01010101, "127.0.0.3", 5000);
  peer_body intro;
  intro.peer = make_info(0x01010101, "192.168.9.9", 9);
  deliver(datagram_of(kPeerIntroduce, intro), "127.0.0.8", 8000);
  intro.peer = make_info(0x02020202, "192.168.9.2", 2);
  deliver(datagram_of(kPeerIntroduce, intro), "127.0.0.8", 8000);
  // An introduction never moves a candidate already known at an address, even when it names
  // another one.
  EXPECT_EQ(pool.find(0x01010101)->ip, ip_of("127.0.0.3"));
  EXPECT_EQ(pool.find(0x01010101)->port, port_of(5000));
  backup_peer* introduced = pool.find(0x02020202);
  ASSERT_NE(introduced, nullptr);
  // The introduced peer has no usable address yet, only the record's addresses, and goes to the
  // back of the list, not the front where senders go.
  EXPECT_EQ(introduced->ip, 0u);
  EXPECT_EQ(introduced->remote.addresses[0].ip, ip_of("192.168.9.2"));
  EXPECT_EQ(pool.candidates().back(), introduced);
  // No greeting leaves at introduction time; greetings wait for the tick.
  EXPECT_TRUE(tn.socket.sent.empty());
}

TEST_F(Pool, ALeaveCountsOnlyFromTheCandidatesOwnAddress) {
  addressed(0x01010101, "127.0.0.3", 5000);
  pool.add_candidate(make_info(0x02020202), 0, 0);
  id_body leave;
  make_id(leave.id, 0x01010101);
  // Wrong host with the right port, then right host with the wrong port: both are ignored.
  deliver(datagram_of(kPeerLeave, leave), "127.0.0.4", 5000);
  deliver(datagram_of(kPeerLeave, leave), "127.0.0.3", 5001);
  EXPECT_NE(pool.find(0x01010101), nullptr);
  make_id(leave.id, 0x02020202);  // no address: nobody speaks for it
  deliver(datagram_of(kPeerLeave, leave), "127.0.0.4", 5000);
  EXPECT_NE(pool.find(0x02020202), nullptr);
  make_id(leave.id, 0x01010101);
  deliver(datagram_of(kPeerLeave, leave), "127.0.0.3", 5000);
  EXPECT_EQ(pool.find(0x01010101), nullptr);
  EXPECT_EQ(listed_and_free(), 100u);
}

TEST_F(Pool, AnAnnouncementIsRememberedByTheRidsFirstWordAndOnlyTheNewest1024Stay) {
  const uint32_t t0 = tn.now();
  pool.add_candidate(make_info(0x01010101), ip_of("127.0.0.3"), port_of(5000));
  tn.at(t0 + 5000);
  addressed(0x01010101, "127.0.0.3", 5000, 9);
  backup_peer* c = pool.find(0x01010101);
  EXPECT_EQ(c->last_activity, t0 + 5000);
  ASSERT_EQ(c->announced.count(9), 1u);
  EXPECT_EQ(c->announced[9], t0 + 5000);
  // The same first word with other bytes is the same resource.
  id_peer_body a;
  // Same first word 9, other bytes 0x44: the map still holds one entry, restamped at 6000.
  a.resource = make_rid(9, 0x44);
  a.peer = make_info(0x01010101);
  tn.at(t0 + 6000);
  deliver(datagram_of(kResourceAnnounce, a), "127.0.0.3", 5000);
  EXPECT_EQ(c->announced.size(), 1u);
  EXPECT_EQ(c->announced[9], t0 + 6000);

  // 5000 announcements of rids 1000..5999, 1 ms apart; only the newest 1024 stay, so the smallest
  // key left is 6000 - 1024 = 4976 and the older rid 9 is gone.
  for (uint32_t i = 0; i < 5000; ++i) {
    tn.at(t0 + 7000 + i);
    addressed(0x01010101, "127.0.0.3", 5000, 1000 + i);
  }
  ASSERT_EQ(c->announced.size(), 1024u);
  EXPECT_EQ(c->announced.begin()->first, 1000 + 5000 - 1024u);
  EXPECT_EQ(c->announced.count(9), 0u);

  // A full pool records nothing for a sender it could not add.
  pool.find(0x01010101)->announced.clear();
  // One candidate plus 99 fills the pool's 100 places.
  fill(99);
  addressed(0x7F7F7F7F, "127.0.0.7", 7000, 9);
  EXPECT_EQ(pool.find(0x7F7F7F7F), nullptr);
}

TEST_F(Pool, ASilentCandidateGoesAfter8000Ms) {
  const uint32_t t0 = tn.now();
  pool.add_candidate(make_info(0x01010101), ip_of("127.0.0.3"), port_of(5000));
  pool.add_candidate(make_info(0x02020202), 0, 0);
  // Exactly 8000 ms of silence still keeps both candidates, addressed or not; 8001 drops them.
  pool.backup_tick(t0 + 8000);
  EXPECT_EQ(pool.size(), 2u);
  pool.backup_tick(t0 + 8001);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.free_indexes().size(), 100u);
  // Nothing is said to the dropped ones.
  EXPECT_TRUE(tn.socket.of_type(kPeerLeave).empty());
}

TEST_F(Pool, ACandidateWithoutAnAddressIsGreeted11TimesAtMost300MsApart) {
  const uint32_t t0 = tn.now();
  peer_info far = make_info(0x01010101, "192.168.0.1", 4001);
  far.observed = {ip_of("10.9.0.1"), port_of(4000)};
  // The port word's bits above 16 are carried into the greeting's port word unchanged.
  far.addresses[1] = {ip_of("192.168.1.1"), uint32_t(port_of(4002)) | 0x10000u};
  far.addresses[2] = {ip_of("192.168.2.1"), port_of(4003)};  // behind the count
  // With count 2 only addresses[0] and addresses[1] are used, after the observed address, so each
  // round sends three greetings.
  far.count = 2;
  pool.add_candidate(far, 0, 0);
  pool.add_candidate(make_info(0x02020202, "192.168.0.2", 4000), ip_of("127.0.0.3"),
                     port_of(5000));

  std::vector<uint32_t> rounds;
  // Ticking every 20 ms to 8020: rounds fall at 0, 300, ..., 3000, which is 11 rounds, and by 8020
  // the candidate, silent since t0, has been dropped.
  for (uint32_t t = t0; t <= t0 + 8020; t += 20) {
    const size_t before = tn.socket.of_type(kPeerHello).size();
    pool.backup_tick(t);
    const size_t after = tn.socket.of_type(kPeerHello).size();
    if (after == before) continue;
    rounds.push_back(t - t0);
    ASSERT_EQ(after - before, 3u);
  }
  ASSERT_EQ(rounds.size(), 11u);
  for (size_t i = 0; i < rounds.size(); ++i) EXPECT_EQ(rounds[i], 300 * i);
  EXPECT_EQ(pool.find(0x01010101), nullptr);  // dropped once 8000 ms had passed

  const auto hellos = tn.socket.of_type(kPeerHello);
  const uint32_t to[] = {ip_of("10.9.0.1"), ip_of("192.168.0.1"), ip_of("192.168.1.1")};
  const uint32_t port[] = {port_of(4000), port_of(4001), uint32_t(port_of(4002)) | 0x10000u};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hellos[i].ip, to[i]);
    EXPECT_EQ(hellos[i].port_word, port[i]);
    auto h = hellos[i].body<peer_hello_body>();
    EXPECT_FALSE(h.ack);
    EXPECT_EQ(h.peer.id_word(), tn.node.id_word());
  }
  // The addressed candidate 0x02020202 is never greeted.
  for (const auto& h : hellos) EXPECT_NE(h.ip, ip_of("127.0.0.3"));
}

TEST_F(Pool, UnusableDestinationsAreNotGreetedButTheRoundCounts) {
  tn.socket.set_broadcast_addresses({ip_of("10.1.0.255")});
  peer_info odd = make_info(0x01010101);
  odd.observed = {ip_of("0.0.0.0"), port_of(35699)};
  odd.addresses[0] = {ip_of("255.255.255.255"), port_of(35681)};
  odd.addresses[1] = {ip_of("10.1.0.255"), port_of(35681)};
  odd.addresses[2] = {ip_of("10.1.0.7"), 0};
  odd.count = 3;
  peer_info multicast = make_info(0x02020202, "224.0.0.251", 5353);
  multicast.addresses[1] = {ip_of("192.168.3.3"), port_of(3333)};
  multicast.count = 2;
  pool.add_candidate(odd, 0, 0);
  pool.add_candidate(multicast, 0, 0);
  pool.backup_tick(tn.now());
  ASSERT_EQ(tn.socket.sent.size(), 1u);
  EXPECT_EQ(tn.socket.sent[0].ip, ip_of("192.168.3.3"));
  // Each candidate's round is counted even though no greeting reached it.
  EXPECT_EQ(pool.find(0x01010101)->hello_count, 1);
  EXPECT_EQ(pool.find(0x02020202)->hello_count, 1);
}

TEST_F(Pool, OneDestinationGetsOneGreetingPer300MsWhoeverNamesIt) {
  const uint32_t t0 = tn.now();
  // Ten candidates naming one destination, one more every 100 ms, and one naming another.
  pool.add_candidate(make_info(0x02000000, "192.168.0.8", 4444), 0, 0);
  std::vector<uint32_t> times;
  for (uint32_t t = t0; t <= t0 + 4000; t += 20) {
    if (t < t0 + 1000 && (t - t0) % 100 == 0)
      pool.add_candidate(make_info(0x01000000 + (t - t0) / 100, "192.168.0.9", 4444), 0, 0);
    const size_t before = tn.socket.sent.size();
    pool.backup_tick(t);
    for (size_t i = before; i < tn.socket.sent.size(); ++i)
      if (tn.socket.sent[i].ip == ip_of("192.168.0.9")) times.push_back(t - t0);
  }
  // Every 300 ms from the first, while any of them still has rounds left.
  ASSERT_GE(times.size(), 11u);
  // Even with new candidates arriving between rounds, the shared destination is greeted exactly
  // every 300 ms.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 300 * i);
  // The other destination keeps its own 11 rounds.
  size_t other = 0;
  for (const auto& h : tn.socket.of_type(kPeerHello)) other += h.ip == ip_of("192.168.0.8");
  EXPECT_EQ(other, 11u);
}

TEST_F(Pool, AddressedCandidatesHearOfOneHeldVideoEvery10000Ms) {
  const uint32_t t0 = tn.now();
  addressed(0x01010101, "127.0.0.3", 5000);
  // An empty cache sends nothing and stamps nothing.
  pool.backup_tick(t0);
  EXPECT_TRUE(tn.socket.sent.empty());
  EXPECT_EQ(pool.find(0x01010101)->last_announce, 0u);
  const rid held = make_rid(0x2A);
  files.held = &held;
  // The first announcement goes out at 20 and none at 40. At 10020, exactly 10000 ms later, none
  // is sent; at 10040, 10020 ms later, the second one goes.
  const uint32_t at[] = {20, 40, 10020, 10040, 10060};
  const size_t count[] = {1, 1, 1, 2, 2};
  for (size_t i = 0; i < 5; ++i) {
    tn.at(t0 + at[i]);
    // Re-adding restamps last_activity, so silence never drops the candidate during the checks.
    addressed(0x01010101, "127.0.0.3", 5000);  // keeps it heard
    pool.backup_tick(t0 + at[i]);
    EXPECT_EQ(tn.socket.of_type(kResourceAnnounce).size(), count[i]) << at[i];
  }
  auto s = tn.socket.of_type(kResourceAnnounce)[0];
  EXPECT_EQ(s.ip, ip_of("127.0.0.3"));
  EXPECT_EQ(s.port_word, port_of(5000));
  auto body = s.body<id_peer_body>();
  // The announcement names the held rid and the engine itself, and goes to the candidate's stored
  // address.
  EXPECT_EQ(body.resource.word(), 0x2Au);
  EXPECT_EQ(body.peer.id_word(), tn.node.id_word());
  // Never to a candidate without an address.
  pool.add_candidate(make_info(0x02020202), 0, 0);
  pool.backup_tick(t0 + 30000);
  for (const auto& a : tn.socket.of_type(kResourceAnnounce)) EXPECT_EQ(a.ip, ip_of("127.0.0.3"));
}

TEST_F(Pool, AnnouncementsAreForgottenAfter600000MsAtWholeSeconds) {
  const uint32_t t0 = tn.now();  // a whole second
  addressed(0x01010101, "127.0.0.3", 5000, 9);
  tn.at(t0 + 1000);
  addressed(0x01010101, "127.0.0.3", 5000, 10);
  backup_peer* c = pool.find(0x01010101);
  const struct {
    uint32_t at;
    size_t left;
  } steps[] = {{600000, 2}, {600980, 2}, {601000, 1}, {601020, 1}, {602000, 0}};
  for (const auto& s : steps) {
    tn.at(t0 + s.at);
    addressed(0x01010101, "127.0.0.3", 5000);  // keeps it heard, announces nothing
    pool.backup_tick(t0 + s.at);
    EXPECT_EQ(c->announced.size(), s.left) << s.at;
  }
}

class FindPeers : public Pool {
 protected:
  void SetUp() override {
    // The asker is addressed but announces nothing; both holders announce rid 9 from their own
    // addresses.
    addressed(0x0A5C0000, "127.0.0.2", 2000);  // the asker
    addressed(0x01010101, "127.0.0.3", 3000, 9);
    addressed(0x02020202, "127.0.0.4", 4000, 9);
  }
  void ask(uint32_t rid_word, const char* from = "127.0.0.2", uint16_t port = 2000,
           uint32_t asker = 0x0A5C0000) {
    id_peer_body a;
    // The rid's other bytes are 0x99, while holders announced make_rid(9), so matching is by first
    // word. The body's asker address differs from the stored one.
    a.resource = make_rid(rid_word, 0x99);
    a.peer = make_info(asker, "192.168.7.7", 7);  // not what the pool holds
    deliver(datagram_of(kFindPeers, a), from, port);
  }
};

TEST_F(FindPeers, TheAskerLearnsEachHolderAndEachHolderTheAsker) {
  ask(9);
  const auto lists = tn.socket.of_type(kPeerList);
  const auto intros = tn.socket.of_type(kPeerIntroduce);
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(intros.size(), 2u);
  std::vector<uint32_t> named;
  for (const auto& l : lists) {
    EXPECT_EQ(l.ip, ip_of("127.0.0.2"));
    EXPECT_EQ(l.port_word, port_of(2000));
    auto body = l.body<peer_list_body>();
    ASSERT_EQ(body.list.count, 1);
    // The list's own id field is all zero bytes.
    for (uint8_t b : body.list.id) EXPECT_EQ(b, 0);
    named.push_back(body.list.entries[0].id_word());
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<uint32_t>{0x01010101, 0x02020202}));
  std::vector<uint32_t> introduced_to;
  for (const auto& i : intros) {
    auto body = i.body<peer_body>();
    EXPECT_EQ(body.peer.id_word(), 0x0A5C0000u);
    EXPECT_EQ(body.peer.count, 0);  // as the pool first stored it
    introduced_to.push_back(i.ip);
  }
  std::sort(introduced_to.begin(), introduced_to.end());
  std::vector<uint32_t> holders{ip_of("127.0.0.3"), ip_of("127.0.0.4")};
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(introduced_to, holders);
}

TEST_F(FindPeers, OnlyAddressedOthersWithALiveAnnouncementAreNamed) {
  const uint32_t t0 = tn.now();
  // 0x03 announced but has no address; 0x04 announced another rid; the asker itself announced.
  pool.add_candidate(make_info(0x03030303), 0, 0);
  // 0x03 announced but has no address, 0x04 announced rid 10, and the asker's own announcement is
  // set too; none of them may be named.
  pool.find(0x03030303)->announced[9] = t0;
  addressed(0x04040404, "127.0.0.5", 5000, 10);
  pool.find(0x0A5C0000)->announced[9] = t0;
  // 0x02's announcement is just past its life.
  tn.at(t0 + 600000);
  // At t0 + 600000, 0x02's entry is 600001 ms old and excluded, while 0x01's, stamped at t0, is
  // exactly 600000 old and still live.
  pool.find(0x02020202)->announced[9] = t0 - 1;
  // Keep everyone heard.
  for (auto* c : pool.candidates()) c->last_activity = tn.now();
  ask(9);
  auto lists = tn.socket.of_type(kPeerList);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].body<peer_list_body>().list.entries[0].id_word(), 0x01010101u);
  ASSERT_EQ(tn.socket.of_type(kPeerIntroduce).size(), 1u);
  EXPECT_EQ(tn.socket.of_type(kPeerIntroduce)[0].ip, ip_of("127.0.0.3"));
}

TEST_F(FindPeers, TheAskerMustBeAnAddressedCandidateAskingFromThatAddress) {
  pool.add_candidate(make_info(0x0B0B0B0B), 0, 0);
  // None of the five requests below draws a list or an introduction.
  ask(9, "127.0.0.9", 2000);                // forged: another host
  ask(9, "127.0.0.2", 2001);                // forged: another port
  ask(9, "127.0.0.2", 2000, 0x0C0C0C0C);    // not a candidate
  ask(9, "127.0.0.2", 2000, 0x0B0B0B0B);    // a candidate without an address
  ask(10);                                  // nobody announced it
  EXPECT_TRUE(tn.socket.sent.empty());
}

TEST_F(Pool, PeerListEntriesSeenWhereTheySayTheyAreComeFirstWithThatAddress) {
  peer_list_body b;
  b.list.count = 4;
  // Seen at its listed address (the port word's high bits aside).
  b.list.entries[0] = make_info(0x01010101, "10.2.0.1", 4001);
  // The observed port word differs only above 16 bits, so it counts as the listed address; the
  // stored port drops those bits.
  b.list.entries[0].observed = {ip_of("10.2.0.1"), uint32_t(port_of(4001)) | 0x30000u};
  // Seen elsewhere (behind a translator): no address yet.
  b.list.entries[1] = make_info(0x02020202, "192.168.1.5", 4002);
  // Observed at another ip, so the entry is stored without an address and goes to the back.
  b.list.entries[1].observed = {ip_of("10.2.0.2"), port_of(4002)};
  b.list.entries[2] = make_info(tn.node.id_word(), "10.2.0.3", 4003);  // the engine itself
  b.list.entries[2].observed = b.list.entries[2].addresses[0];
  b.list.entries[3] = make_info(0x04040404, "10.2.0.4", 4004);
  b.list.entries[3].observed = b.list.entries[3].addresses[0];
  pool.add_candidate(make_info(0x09090909), 0, 0);
  deliver(datagram_of(kPeerList, b));

  // Addressed entries go to the front in list order, the later one ahead (0x04 before 0x01), with
  // the existing 0x09 after them and unaddressed 0x02 last.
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
  // Dropping the last byte makes the list shorter than its count promises, so none of its entries
  // is added.
  cut.resize(cut.size() - 1);
  b.list.entries[0] = make_info(0x0F0F0F0F, "10.2.0.15", 4015);
  deliver(cut);
  EXPECT_EQ(pool.size(), 4u);
}

TEST_F(Pool, HoldsAtMost100) {
  // The 101st fill, 0x50000064, finds no free index.
  fill(101);
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.find(0x50000000 + 100), nullptr);
}

// Every way out gives the pool index back: silence, a leave, a reply with has = 1 and the fifth
// hand-out.
TEST_F(Pool, EveryWayOutGivesTheIndexBack) {
  const uint32_t t0 = tn.now();
  fill(100);
  // 9000 ms of silence exceeds the 8000 ms limit, so the next tick drops it.
  pool.find(0x50000000)->last_activity = t0 - 9000;
  pool.backup_tick(t0);
  EXPECT_EQ(pool.size(), 99u);
  EXPECT_EQ(listed_and_free(), 100u);

  id_body leave;
  make_id(leave.id, 0x50000001);
  deliver(datagram_of(kPeerLeave, leave), "127.0.0.3", 5001);
  EXPECT_EQ(pool.size(), 98u);
  EXPECT_EQ(listed_and_free(), 100u);

  resource_reply_body r;
  r.resource = kRid;
  r.has = true;
  r.holder = make_info(0x50000002);
  // A yes removes the candidate only when it answers a query the pool sent to it.
  ASSERT_TRUE(pool.query_candidate(*pool.find(0x50000002), kRid, 0));
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5002);
  EXPECT_EQ(pool.size(), 97u);
  EXPECT_EQ(listed_and_free(), 100u);

  // One hand-out a second apart, five times, removes the candidate at the front: 0x50000063, the
  // last one fill added.
  for (uint32_t i = 0; i < 5; ++i) {
    tn.at(t0 + 1000 * (i + 1));
    pool.hand_out_candidates(kRid, 1, 0);
  }
  EXPECT_EQ(pool.find(0x50000063), nullptr);
  EXPECT_EQ(listed_and_free(), 100u);
  // The freed indexes take new candidates.
  for (uint32_t i = 0; i < 10; ++i) pool.add_candidate(make_info(0x60000000 + i), 0, 0);
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.free_indexes().size(), 0u);
  EXPECT_EQ(listed_and_free(), 100u);
}

TEST_F(Pool, ACandidateLeavesWithItsOwnId) {
  addressed(0x01010101, "127.0.0.3", 5000);
  // The leave goes to the candidate's address but names the engine's own 16-byte id, not the
  // candidate's.
  pool.find(0x01010101)->send_leave();
  auto leaves = tn.socket.of_type(kPeerLeave);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].ip, ip_of("127.0.0.3"));
  EXPECT_EQ(leaves[0].port_word, port_of(5000));
  peer_info named;
  auto body = leaves[0].body<id_body>();
  std::copy(body.id, body.id + 16, named.node_id);
  EXPECT_EQ(named.id_word(), tn.node.id_word());
}

TEST_F(Pool, TrackersAreAskedLessOftenTheMoreCandidatesThereAre) {
  use_trackers({0, 3, 5});
  const struct {
    uint32_t candidates;
    uint32_t quiet;
  } cases[] = {{3, 500}, {20, 2000}};
  for (const auto& c : cases) {
    test_node node;
    // A fresh node and pool per case, so the previous case's last query time does not carry over.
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
    // The second round's first query goes to port 7000, group 0's tracker.
    EXPECT_EQ(ask.port_word, port_of(7000));
    EXPECT_EQ(ask.body<id_peer_body>().peer.id_word(), node.node.id_word());
  }
  // With the pool full, trackers are not asked at all, even 100000 ms apart.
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
  // Queries go out at 0, 1000, 2000 and 3000 only; at 999 and 3999 less than a second has passed,
  // and by 4000 the candidate has been handed out five times and is gone.
  const size_t queries[] = {1, 1, 2, 3, 4, 4, 4};
  for (size_t i = 0; i < 7; ++i) {
    tn.at(t0 + at[i]);
    pool.hand_out_candidates(kRid, 10, 131072);
    EXPECT_EQ(sent(kQueryResource), queries[i]) << at[i];
  }
  EXPECT_EQ(pool.find(0x02020202), nullptr);
  // The candidate without an address is never queried and stays in the pool.
  EXPECT_NE(pool.find(0x01010101), nullptr);
  auto q = tn.socket.of_type(kQueryResource)[0];
  EXPECT_EQ(q.ip, ip_of("127.0.0.3"));
  EXPECT_EQ(q.port_word, port_of(5000));
  auto body = q.body<query_resource_body>();
  EXPECT_EQ(body.resource.word(), kRid.word());
  EXPECT_EQ(body.offset, 131072u);
  // The query carries the requested offset, the send tick and the engine as asker.
  EXPECT_EQ(body.tick, t0);
  EXPECT_EQ(body.asker.id_word(), tn.node.id_word());
}

// Only the candidate's own yes to the pool's query takes it out; a no answers the query too.
TEST_F(Pool, OnlyTheCandidateItselfTakesItselfOutWithAYesToItsQuery) {
  pool.add_candidate(make_info(0x01010101), ip_of("127.0.0.3"), port_of(5000));
  resource_reply_body r;
  r.resource = kRid;
  r.holder = make_info(0x01010101);
  r.has = true;
  // Not yet queried, so this yes is ignored.
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5000);  // not asked
  EXPECT_NE(pool.find(0x01010101), nullptr);
  ASSERT_TRUE(pool.query_candidate(*pool.find(0x01010101), kRid, 0));
  // Replies from another host, then another port, do not match the query.
  deliver(datagram_of(kResourceReply, r), "127.0.0.4", 5000);
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5001);
  r.has = false;
  // A no answers the pending query, so the yes that follows finds nothing awaited.
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5000);
  r.has = true;
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5000);  // its query was answered
  EXPECT_NE(pool.find(0x01010101), nullptr);
  // A second later the pool may query again, and the candidate's own yes then removes it and
  // clears the awaited entry.
  tn.at(tn.now() + 1000);
  ASSERT_TRUE(pool.query_candidate(*pool.find(0x01010101), kRid, 0));
  EXPECT_TRUE(pool.awaits_answer(r, ip_of("127.0.0.3"), port_of(5000)));
  deliver(datagram_of(kResourceReply, r), "127.0.0.3", 5000);
  EXPECT_EQ(pool.find(0x01010101), nullptr);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(pool.awaits_answer(r, ip_of("127.0.0.3"), port_of(5000)));
}

// The queries waiting for an answer are bounded: the oldest makes room.
TEST(PendingQueries, TheOldestQueryMakesRoom) {
  pending_queries q;
  const uint32_t t0 = 0xFFFFFF00;  // the ticks wrap while they wait
  // kMaxEntries + 1 notes with ids 0x100 upward, the tick rising by one every 64 notes; the last
  // one pushes out 0x100, the oldest.
  for (uint32_t i = 0; i <= pending_queries::kMaxEntries; ++i)
    q.note(9, 0x100 + i, ip_of("127.0.0.3"), port_of(5000), t0 + i / 64);
  EXPECT_EQ(q.size(), pending_queries::kMaxEntries);
  const uint32_t now = t0 + 10;
  EXPECT_FALSE(q.awaits(9, 0x100, ip_of("127.0.0.3"), port_of(5000), now));
  EXPECT_TRUE(q.awaits(9, 0x101, ip_of("127.0.0.3"), port_of(5000), now));
  // take consumes the entry, so the same take fails the second time.
  EXPECT_TRUE(q.take(9, 0x100 + pending_queries::kMaxEntries, ip_of("127.0.0.3"), port_of(5000),
                     now));
  EXPECT_FALSE(q.take(9, 0x100 + pending_queries::kMaxEntries, ip_of("127.0.0.3"), port_of(5000),
                      now));
  // Asked again, a query waits anew; once expired, a new query drops the old ones.
  q.note(9, 0x101, ip_of("127.0.0.3"), port_of(5000), t0 + pending_queries::kLifeMs);
  q.note(9, 0x1, ip_of("127.0.0.3"), port_of(5000), t0 + pending_queries::kLifeMs + 8);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_TRUE(
      q.awaits(9, 0x101, ip_of("127.0.0.3"), port_of(5000), t0 + pending_queries::kLifeMs + 8));
}

}  // namespace
}  // namespace core_testing
