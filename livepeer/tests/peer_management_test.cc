// The module's peer connections: a handshake that completes (which connection of two survives,
// where the known entry points, the segment bitmaps it is sent), the close of pending and ready
// peers, failed attaches and the handshake deadline.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "peer_module_fixture.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

using namespace livepeer::testing;

const peer_record kAbove = peer_at(0x0A010204);  // sorts above the own id (10.1.2.3)
const peer_record kBelow = peer_at(0x0A010202);

TEST_F(PeerModuleTest, WhichConnectionSurvivesAndWhereTheEntryPoints) {
  enum entry_state { kAbsent, kIdle, kOther };
  struct {
    const char* name;
    bool outgoing;
    bool remote_above;
    entry_state entry;
    bool kept;
  } cases[] = {
      {"accepted, a new peer", false, true, kAbsent, true},
      {"accepted, known without a connection", false, false, kIdle, true},
      {"accepted while another connection stands, remote above: refused", false, true, kOther,
       false},
      {"accepted while another connection stands, remote below", false, false, kOther, true},
      {"dialled", true, true, kIdle, true},
      {"dialled, remote below", true, false, kIdle, true},
      {"dialled while another connection stands, own id below", true, true, kOther, true},
      {"dialled while another connection stands, own id above: refused", true, false, kOther,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    const peer_record remote = c.remote_above ? kAbove : kBelow;
    conn_t other = 0;
    if (c.entry == kIdle) m_->known_peers()[remote.id].record = remote;
    if (c.entry == kOther) {
      other = accept(remote, 2);
      ASSERT_NE(other, 0u);
    }
    const conn_t conn = c.outgoing ? dial(remote, 2, false) : accept(remote, 2, false);
    ASSERT_NE(conn, 0u);
    fresh(conn);
    const bool fed = c.outgoing ? feed(conn, C_peer_session::encode_answer(2, remote))
                                : feed(conn, C_peer_session::encode_request(m_->ids(), 2, remote));
    EXPECT_EQ(fed, c.kept);
    EXPECT_EQ(open(conn), c.kept);
    EXPECT_EQ(m_->ready_peers().count(conn), c.kept ? 1u : 0u);
    EXPECT_EQ(m_->pending_peers().count(conn), 0u);
    const std::string out = fresh(conn);
    // The accepting side's answer goes out before the peer is judged.
    const std::string answer = c.outgoing ? "" : C_peer_session::encode_answer(4, m_->own_record());
    EXPECT_EQ(out.substr(0, answer.size()), answer);
    EXPECT_EQ(out.size() > answer.size(), c.kept) << "the bitmaps only to a peer that is kept";
    EXPECT_EQ(m_->known_peers().at(remote.id).conn, other ? other : conn);
    if (other) {
      EXPECT_TRUE(open(other));
    }
    if (c.kept) {
      const peer_context& ctx = *m_->ready_peers().at(conn);
      EXPECT_EQ(ctx.id, remote.id);
      EXPECT_EQ(ctx.remote, remote);
      EXPECT_EQ(ctx.remote_rank, 2);
    }
  }
}

TEST_F(PeerModuleTest, SegmentBitmapsOnReady) {
  make();
  // Without storage: no entries, sent all the same.
  const conn_t bare = accept(kAbove);
  ASSERT_NE(bare, 0u);
  EXPECT_EQ(sent(bare).substr(43), std::string("\x00\x0A\x00\x00\x00\x03\x00\x00\x00\x00", 10));

  // 95 listed segments; 10 of the first 90 have no header yet; 3 are partly there.
  std::string expected;
  int entries = 0;
  for (int64_t i = 0; i < 95; ++i) {
    const int64_t start = 100 + i * 10;
    const std::string seg = make_segment_of(start, std::vector<uint32_t>(size_t(1 + i % 9), 4));
    if (i % 9 == 4) {
      store("", start, false, false);  // listed only
      continue;
    }
    store(seg, start, i % 31 != 7);
    if (i >= 90) continue;
    const int32_t n = int32_t(1 + i % 9);
    orvo::PutFixed64LE(expected, uint64_t(start));
    orvo::PutFixed32LE(expected, uint32_t(n));
    const uint32_t bits = i % 31 == 7 ? 1u : (1u << n) - 1;
    expected.push_back(char(bits & 0xFF));
    if (n > 8) expected.push_back(char(bits >> 8));
    ++entries;
  }
  std::string head(1, '\0');
  orvo::PutFixed32LE(head, uint32_t(10 + expected.size()));
  head.push_back('\x03');
  orvo::PutFixed32LE(head, uint32_t(entries));
  const conn_t c = accept(kBelow);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(sent(c).substr(43), head + expected);
  EXPECT_EQ(entries, 80);
}

TEST_F(PeerModuleTest, ClosingPeers) {
  make("[download_info]\npeer_get_peer_interval=100\n");
  store(make_segment_of(1000, {10, 20}), 1000);
  // A pending connection the module opened: its known entry is cleared.
  m_->known_peers()[kAbove.id].record = kAbove;
  const conn_t pending = dial(kAbove, 0, false);
  ASSERT_EQ(m_->known_peers().at(kAbove.id).conn, pending);
  m_->i_onBreak(pending, nat_->contexts.at(pending));
  EXPECT_FALSE(open(pending));
  EXPECT_EQ(m_->known_peers().at(kAbove.id).conn, 0u);
  EXPECT_TRUE(m_->pending_peers().empty());

  // Two ready peers with transfers: one acknowledged, one in flight each.
  const conn_t a = accept(kAbove, 1), b = accept(kBelow, 1);
  for (conn_t c : {a, b}) {
    ASSERT_TRUE(message(c, encode_data_request({2, 1, 1000, 1000, 1})));
    ASSERT_TRUE(message(c, encode_data_ack(ctx(c)->last_transfer_id, 1)));
    ASSERT_TRUE(message(c, encode_data_request({2, 2, 1000, 1001, 1})));
  }
  ASSERT_EQ(m_->transfer().records().size(), 4u);
  ctx(a)->peer_flags.set("query_peer", 1);
  m_->counters().set(counter_names::kPeersGet, 1);
  m_->activity().lan_leader = a;

  m_->i_onBreak(b, ctx(b));  // no query outstanding
  EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), 1);
  EXPECT_EQ(m_->activity().lan_leader, a);
  m_->i_onBreak(a, ctx(a));
  EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), 0);
  EXPECT_EQ(m_->activity().lan_leader, 0u);
  EXPECT_TRUE(m_->ready_peers().empty());
  EXPECT_FALSE(open(a));
  EXPECT_FALSE(open(b));
  EXPECT_EQ(m_->known_peers().at(kAbove.id).conn, 0u);
  EXPECT_EQ(m_->known_peers().at(kBelow.id).conn, 0u);
  for (const auto& [id, u] : m_->transfer().records()) EXPECT_FALSE(u.in_flight()) << id;
  EXPECT_EQ(m_->transfer().records().size(), 2u) << "finished transfers stay for the meter";

  // A connection of no table is ignored.
  peer_context stray;
  const size_t closes = nat_->closes.size();
  m_->i_onBreak(12345, &stray);
  EXPECT_EQ(nat_->closes.size(), closes);
}

TEST_F(PeerModuleTest, TheEntryFollowsTheSurvivorOfTwoConnections) {
  make();
  // The peer below dialled us and we dialled it: both connections stand, ours in the entry.
  const conn_t ours = dial(kBelow, 0);
  const conn_t theirs = accept(kBelow, 0);
  ASSERT_NE(ours, 0u);
  ASSERT_NE(theirs, 0u);
  ASSERT_EQ(m_->known_peers().at(kBelow.id).conn, ours);
  // The peer below refuses ours (its id is lower): the entry now names the one it opened, so
  // the peer is no candidate for a new connect.
  m_->i_onBreak(ours, ctx(ours));
  EXPECT_EQ(m_->known_peers().at(kBelow.id).conn, theirs);
  m_->i_onBreak(theirs, ctx(theirs));
  EXPECT_EQ(m_->known_peers().at(kBelow.id).conn, 0u);
}

bool closed(socket_t s) {
  errno = 0;
  return fcntl(s, F_GETFD) == -1 && errno == EBADF;
}

TEST_F(PeerModuleTest, FailedAttachesCloseTheSocket) {
  make();
  nat_->refuse_attach = true;
  LoopbackPair pair;
  ASSERT_TRUE(make_loopback(pair));
  const socket_t s = pair.take_client();
  m_->i_onAccept(m_->listen_conn(), s, kAbove.public_ip, 4321, kOwnIp, 20800);
  EXPECT_TRUE(closed(s));
  EXPECT_TRUE(m_->pending_peers().empty());

  // A connect that completes but cannot be attached leaves the peer a candidate again.
  auto ctx = std::make_unique<peer_context>();
  ctx->session = std::make_unique<C_peer_session>(m_.get(), 0);
  ctx->session->start(m_->ids(), m_->own_record(), ctx.get(), true);
  ctx->outgoing = 1;
  ctx->id = kAbove.id;
  peer_context* raw = ctx.get();
  const conn_t c = nat_->connect_to(kAbove.public_ip, 20800, 0, 0, raw, 4000);
  ctx->conn = c;
  m_->pending_peers()[c] = std::move(ctx);
  m_->known_peers()[kAbove.id] = {kAbove, c};
  LoopbackPair other;
  ASSERT_TRUE(make_loopback(other));
  const socket_t t = other.take_client();
  m_->i_onConnect(t, c, raw);
  EXPECT_TRUE(closed(t));
  EXPECT_TRUE(m_->pending_peers().empty());
  EXPECT_EQ(m_->known_peers().at(kAbove.id).conn, 0u);
}

TEST_F(PeerModuleTest, HandshakeDeadline) {
  make();
  const uint32_t t0 = clock_.now();
  const conn_t silent = accept(kAbove, 0, false);
  ASSERT_NE(silent, 0u);
  clock_.advance(100);
  const conn_t unanswered = dial(kBelow, 0, false);  // its connection appeared at t0 + 100
  ASSERT_NE(unanswered, 0u);
  // Still connecting: the connect's own time-out rules it, not the handshake deadline.
  auto connecting = std::make_unique<peer_context>();
  connecting->session = std::make_unique<C_peer_session>(m_.get(), 0);
  connecting->outgoing = 1;
  const conn_t slow = nat_->connect_to(9, 9, 0, 0, connecting.get(), 60000);
  connecting->conn = slow;
  m_->pending_peers()[slow] = std::move(connecting);

  const auto at = [&](uint32_t ms) {
    clock_.set(t0 + ms);
    m_->step();
  };
  at(9990);
  EXPECT_TRUE(open(silent));
  EXPECT_TRUE(open(unanswered));
  at(10010);
  EXPECT_FALSE(open(silent));
  EXPECT_TRUE(open(unanswered));
  at(10090);
  EXPECT_TRUE(open(unanswered));
  at(10110);
  EXPECT_FALSE(open(unanswered));
  EXPECT_EQ(m_->known_peers().at(kBelow.id).conn, 0u);
  EXPECT_EQ(m_->pending_peers().size(), 1u);
  EXPECT_TRUE(m_->pending_peers().count(slow));
}

// Peers whose connects fail are passed over by the connect walk for 30 s, so that a reachable
// peer above a run of unreachable ones is dialled in the next round; then they are tried again.
TEST_F(PeerModuleTest, UnreachablePeersDoNotHoldTheConnectWalk) {
  make("", {100});
  store(make_segment_of(100, {10}), 100);
  std::vector<peer_record> list;
  for (uint32_t i = 1; i <= 6; ++i) list.push_back(peer_at(0x0B000000 + i));
  const peer_record reachable = list.back();
  std::string records(list.size() * peer_record::kWireSize, '\0');
  for (size_t i = 0; i < list.size(); ++i)
    list[i].encode(reinterpret_cast<uint8_t*>(records.data()) + i * peer_record::kWireSize);
  m_->on_peers(bytes(records), uint32_t(list.size()));
  ASSERT_EQ(m_->module_phase(), 4u);

  const auto dialled_from = [&](size_t first) {
    std::vector<uint32_t> ips;
    for (size_t i = first; i < nat_->peers_asked.size(); ++i) ips.push_back(nat_->peers_asked[i].id.ip);
    return ips;
  };
  const auto round = [&] {
    clock_.advance(3000);  // "connection_update"
    m_->step();
  };
  round();
  ASSERT_EQ(dialled_from(0),
            (std::vector<uint32_t>{0x0B000001, 0x0B000002, 0x0B000003, 0x0B000004, 0x0B000005}));
  // The five connects fail: refused at once, or past their time-out.
  const std::vector<FakeNat::connect_call> calls = nat_->connects;
  for (const FakeNat::connect_call& call : calls) m_->i_onConnect(-1, call.id, call.ctx);
  ASSERT_TRUE(m_->pending_peers().empty());
  const uint32_t failed_at = clock_.now();

  round();
  EXPECT_EQ(dialled_from(5), std::vector<uint32_t>{reachable.id.ip});
  for (size_t i = 0; i < 5; ++i) {
    const auto& entry = m_->known_peers().at(list[i].id);
    EXPECT_EQ(entry.conn, 0u);
    EXPECT_EQ(entry.record, list[i]) << "the entry is kept as it was";
  }
  // Passed over up to 30 s after the failure, candidates again from then on.
  while (clock_.now() - failed_at < 27000) round();
  EXPECT_EQ(nat_->peers_asked.size(), 6u);
  round();
  ASSERT_EQ(clock_.now() - failed_at, 30000u);
  EXPECT_EQ(dialled_from(6), (std::vector<uint32_t>{0x0B000001, 0x0B000002, 0x0B000003,
                                                   0x0B000004, 0x0B000005}));
}

}  // namespace
}  // namespace livepeer
