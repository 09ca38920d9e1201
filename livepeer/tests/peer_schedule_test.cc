// The download module's peer scheduling over fakes: connects to known peers, the peer query
// round, the LAN election, the merge of tracker lists, the peers' block union, the HTTP decision
// with ready peers and the messages that go to every ready peer. Peers are contexts put into the
// module's tables by hand, as the handshake will put them there.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "module/download_module.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/fake_parts.h"
#include "fakes/fake_source.h"
#include "fakes/module_setup.h"
#include "fakes/peer_contexts.h"
#include "peers/peer_messages.h"
#include "module/segment_format.h"
#include "segment_maker.h"
#include "module/storage.h"

namespace livepeer {
namespace {

using namespace fakes;
using livepeer::testing::make_segment_of;

// The module's own public address under this environment, as the assertion in the first connect
// test checks. LAN tests give peers this address to place them behind the module's own public
// address.
constexpr uint32_t kOwnIp = 0x0A010203;  // 10.1.2.3
// A public address unlike kOwnIp. add_ready uses it by default, so such peers are on another
// network and the LAN election passes over them.
constexpr uint32_t kOtherNet = 0x0B000001;
const std::array<uint8_t, 8> kMac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0, 0};

// Sets only the fields the peer_id comparator reads: ip, then port, then address bytes. mac0 lets
// two ids share ip and port and still differ in the last key.
peer_id id_of(uint32_t ip, uint16_t port, uint8_t mac0 = 1) {
  peer_id id;
  id.ip = ip;
  id.port = port;
  id.mac[0] = mac0;
  return id;
}

// The public address equals the id's ip. A zero `local` makes the local address the same as the
// public one. nat_type 'R' is only a marker: the merge test writes 'S' into listed records to see
// which values the merge stored.
peer_record rec(uint32_t ip, uint16_t port, uint32_t local = 0, uint8_t mac0 = 1) {
  peer_record r;
  r.id = id_of(ip, port, mac0);
  r.public_ip = ip;
  r.local_ip = local ? local : ip;
  r.nat_type = 'R';
  return r;
}

// A NAT module that reaches every peer it is not told to refuse, and logs what goes out.
class PeerNat : public FakeNat {
 public:
  // One call of connect_peer, with the opaque context turned back into the peer_context the module
  // passed.
  struct peer_connect {
    peer_record peer;
    peer_context* ctx;
    uint32_t timeout;
  };
  // Every call is logged, refused ones included, so connected_ids lists attempts and not
  // successes. A refused id returns conn 0, the failed-connect value. Otherwise the fake connects
  // to the record's public ip and id port.
  conn_t connect_peer(const peer_record& peer, void* ctx, uint32_t timeout) override {
    peer_connects.push_back({peer, static_cast<peer_context*>(as_ctx(ctx)), timeout});
    note(log, "connect_peer");
    if (refused.count(peer.id)) return 0;
    return connect_to(peer.public_ip, peer.id.port, 0, 0, ctx, timeout);
  }
  // Byte 5 is the message type, after a five-byte prefix: the query frames expected in
  // QueryRoundWalk carry type 9 there. Frames of five bytes or fewer reach the base class
  // unlogged.
  bool send(conn_t c, const void* data, uint32_t len) override {
    const auto* p = static_cast<const uint8_t*>(data);
    sends.emplace_back(c, std::vector<uint8_t>(p, p + len));
    if (len > 5) note(log, "send " + std::to_string(p[5]));
    return FakeNat::send(c, data, len);
  }
  // Every frame of message `type`, by connection, in sending order.
  std::vector<std::pair<conn_t, std::vector<uint8_t>>> frames_of(uint8_t type) const {
    std::vector<std::pair<conn_t, std::vector<uint8_t>>> out;
    for (const auto& s : sends)
      if (s.second.size() > 5 && s.second[5] == type) out.push_back(s);
    return out;
  }

  std::vector<peer_connect> peer_connects;
  std::vector<std::pair<conn_t, std::vector<uint8_t>>> sends;
  // Ids whose connect_peer returns 0. Tests fill and clear it between rounds to decide which
  // connects succeed.
  std::set<peer_id> refused;
  Events* log = nullptr;
};

// Logs each segment the module feeds, with its byte size, into the same event list as the NAT
// sends. PhaseFourOrder can then check that feeding comes before the messages of the same step.
class LoggedSink : public FakeSink {
 public:
  void on_segment(const segment_feed& s) override {
    note(log, "sink.segment " + std::to_string(s.size));
    FakeSink::on_segment(s);
  }
  Events* log = nullptr;
};

class PeerScheduleTest : public ::testing::Test {
 protected:
  PeerScheduleTest() : clock_(10000, 1700000000) { sink_.log = &log_; }
  // The module goes first, while the clock, log and sink it was built with still exist.
  ~PeerScheduleTest() override { m_.reset(); }

  // A module that had its parameters and its first time-server answer listing `starts`.
  void make(const std::string& parameters, const std::vector<int64_t>& starts = {100, 200}) {
    // Dropping the old module before building the next lets the table-driven tests call make once
    // per case. nat_ and source_ are reassigned by the new factories.
    m_.reset();
    log_.clear();
    // The rank is read through the lambda, so a test sets rank_ before calling make, as
    // LanElection does.
    download_env e = fixed_env([this] { return rank_; }, kMac, &public_is_local_);
    // The factories keep raw pointers to the fakes they create, so tests can inspect and steer
    // them after the module has them.
    e.make_nat_module = [this](I_nat_handler*) {
      nat_ = new PeerNat;
      nat_->log = &log_;
      return nat_;
    };
    e.make_tracker = answered_tracker(&tracker_, 100);
    e.make_log_server = [](const std::string&, I_tcpModule*) -> C_log_server* { return nullptr; };
    e.make_storage = [] { return create_storage(); };
    e.make_source = [this](const source_params&) {
      source_ = new FakeSource(&log_);
      return source_;
    };
    // start_listed delivers the parameters and one time-server answer listing `starts`, which
    // leaves the module in phase 1. A tracker list then moves it to phase 4.
    m_ = std::make_unique<C_download_module>(module_params(), e);
    start_listed(*m_, &sink_, parameters, starts);
    ASSERT_EQ(m_->module_phase(), 1u);
  }

  // Records are encoded back to back, kWireSize bytes each. on_peers gets the record count, not
  // the byte length.
  void tracker_list(const std::vector<peer_record>& records) {
    std::vector<uint8_t> bytes(records.size() * peer_record::kWireSize);
    for (size_t i = 0; i < records.size(); ++i)
      records[i].encode(bytes.data() + i * peer_record::kWireSize);
    m_->on_peers(bytes.data(), uint32_t(records.size()));
  }

  // A peer whose handshake completed; its connection is one the NAT module knows.
  conn_t add_ready(const peer_id& id, uint32_t public_ip = kOtherNet, uint16_t rank = 0) {
    auto ctx = peer_context_for(*m_);
    const conn_t c = nat_->connect_to(1, 1, 0, 0, ctx.get(), 0);
    ctx->conn = c;
    ctx->connected = 1;
    ctx->id = id;
    ctx->remote.id = id;
    ctx->remote.public_ip = public_ip;
    ctx->remote_rank = rank;
    m_->ready_peers()[c] = std::move(ctx);
    return c;
  }
  // Unlike add_ready, this sets no connected flag and no remote record. The entry lives only in
  // pending_peers, which the tests check is left out of messages and block unions.
  conn_t add_pending(const peer_id& id) {
    auto ctx = peer_context_for(*m_);
    const conn_t c = nat_->connect_to(1, 1, 0, 0, ctx.get(), 0);
    ctx->conn = c;
    ctx->id = id;
    m_->pending_peers()[c] = std::move(ctx);
    return c;
  }

  // meta.dat, the module's first task, arrives whole.
  void deliver_meta() {
    const uint8_t meta[] = "meta";
    auto* task = reinterpret_cast<source_task*>(uintptr_t(1));
    m_->on_source_size(task, 4);
    m_->on_source_data(task, meta, 4);
    ASSERT_TRUE(m_->has_meta_data());
  }
  void tick_ms(uint32_t ms) {
    clock_.advance(ms);
    m_->step();
  }
  std::vector<peer_id> connected_ids() const {
    std::vector<peer_id> ids;
    for (const auto& c : nat_->peer_connects) ids.push_back(c.peer.id);
    return ids;
  }
  // known_peers iterates in peer_id order; the merge tests compare this list against a sorted
  // expectation.
  std::vector<peer_id> known_ids() const {
    std::vector<peer_id> ids;
    for (const auto& [id, entry] : m_->known_peers()) ids.push_back(id);
    return ids;
  }
  // at() throws for an unknown id; conn 0 means the entry has no connection.
  conn_t known_conn(const peer_id& id) const { return m_->known_peers().at(id).conn; }

  FakeClock clock_;
  Events log_;
  LoggedSink sink_;
  uint32_t rank_ = 0;
  bool public_is_local_ = false;
  PeerNat* nat_ = nullptr;
  FakeTracker* tracker_ = nullptr;
  FakeSource* source_ = nullptr;
  std::unique_ptr<C_download_module> m_;
};

// The comparator orders by the ip as a number, then the port, then the address bytes. These ids
// sort differently byte by byte on the wire (little-endian), which catches a memcmp.
const peer_id kA = id_of(0x01000002, 100);
// kA < kB < kC as numbers (0x01000002, 0x01800000, 0x02000001). Their little-endian wire bytes are
// 02 00 00 01, 00 00 80 01 and 01 00 00 02, which sort bytewise as kB, kC, kA.
const peer_id kB = id_of(0x01800000, 1);
const peer_id kC = id_of(0x02000001, 100);

TEST(PeerIdOrder, NumbersNotWireBytes) {
  EXPECT_TRUE(kA < kB);
  EXPECT_TRUE(kB < kC);
  // Port 1 is 01 00 on the wire and 256 is 00 01, so a bytewise compare would reverse this pair.
  EXPECT_TRUE(id_of(5, 1) < id_of(5, 256)) << "port 1 before 256, though 256 is 00 01 on the wire";
  EXPECT_TRUE(id_of(5, 1, 1) < id_of(5, 1, 2));
}

// enable_connect_interval becomes the timeout of each connect_peer call, 2500 ms here.
TEST_F(PeerScheduleTest, ConnectsCandidatesInIdOrderFiveAtATime) {
  make("[source_info]\nenable_connect_interval=2500\n");
  // The own record goes into the tracker list too, to show the module never connects to itself.
  const peer_record own = m_->own_record();
  ASSERT_EQ(own.public_ip, kOwnIp);
  // Another id with the own (public, local) pair, and one behind the same public address with
  // another local address.
  peer_record same_pair = rec(kOwnIp, 20900);
  same_pair.local_ip = own.local_ip;
  // Shares only the public address with the own record, so it remains a candidate and is tried in
  // the second round.
  const peer_record behind_same_nat = rec(kOwnIp, 20901, 0xC0A80005);
  peer_record a = rec(kA.ip, kA.port), b = rec(kB.ip, kB.port), c = rec(kC.ip, kC.port);
  std::vector<peer_record> list = {own, a, b, c, same_pair, behind_same_nat};
  // Three more reachable peers. With kB and kC they make the five connects of the first round,
  // after the refused kA.
  for (uint32_t i = 0; i < 3; ++i) list.push_back(rec(0x03000000 + i, 7));
  tracker_list(list);
  // Phase 4 is where the scheduling runs.
  ASSERT_EQ(m_->module_phase(), 4u);
  nat_->refused.insert(kA);

  // One step short of 3000 ms: nothing yet.
  tick_ms(2980);
  EXPECT_TRUE(nat_->peer_connects.empty()) << "connection_update is due 3000 ms after construction";
  tick_ms(20);
  // A is refused and does not count; five start after it.
  const std::vector<peer_id> first = {kA, kB, kC, id_of(0x03000000, 7), id_of(0x03000001, 7),
                                      id_of(0x03000002, 7)};
  // In id order kA, kB and kC come first and the 0x03... ids next. behind_same_nat, with ip
  // 0x0A010203, sorts after them and falls beyond the five successes.
  ASSERT_EQ(connected_ids(), first);
  for (const auto& call : nat_->peer_connects) EXPECT_EQ(call.timeout, 2500u);
  EXPECT_EQ(nat_->peer_connects[1].peer, b) << "the known record goes to the NAT module";
  // A refused connect leaves the known entry without a connection.
  EXPECT_EQ(known_conn(kA), 0u);
  ASSERT_EQ(m_->pending_peers().size(), 5u);
  for (const auto& [conn, ctx] : m_->pending_peers()) {
    EXPECT_EQ(ctx->outgoing, 1);
    EXPECT_EQ(ctx->conn, conn);
    EXPECT_EQ(known_conn(ctx->id), conn);
  }

  // Five pending connects are above the limit of two that ConnectLimits shows, so this round
  // starts nothing.
  tick_ms(3000);
  EXPECT_EQ(nat_->peer_connects.size(), first.size()) << "five pending: above two";

  // Three connects fail; A is no longer refused. A, which no connect was started for, is a
  // candidate again; the three failed ones are passed over for now.
  nat_->refused.clear();
  // Breaking three pending connects brings the pending count to two, which allows connects again.
  for (const peer_id& id : {kB, kC, id_of(0x03000000, 7)}) {
    const conn_t conn = known_conn(id);
    m_->i_onBreak(conn, m_->pending_peers().at(conn).get());
  }
  ASSERT_EQ(m_->pending_peers().size(), 2u);
  // Only two candidates are left: kA, whose connect was refused, and behind_same_nat. The own id
  // and same_pair are excluded, kB, kC and 0x03000000 have just failed, and the other two are
  // pending. So fewer than five start.
  tick_ms(3000);
  const std::vector<peer_id> all_tried = connected_ids();
  const std::vector<peer_id> now_tried(all_tried.begin() + long(first.size()), all_tried.end());
  EXPECT_EQ(now_tried, (std::vector<peer_id>{kA, behind_same_nat.id}));
  for (const peer_id& id : all_tried) {
    EXPECT_NE(id, own.id);
    EXPECT_NE(id, same_pair.id) << "the own (public, local) pair is never a candidate";
  }
}

// Each case builds a fresh module with three known tracker peers (four known entries with the own
// one) and checks whether the 3000 ms round connects. Ready peers stop connects above 32 and
// pending ones above 2. The parameters are read at the time of use. When ready plus pending equals
// the known count, connects stop too.
TEST_F(PeerScheduleTest, ConnectLimits) {
  struct {
    const char* name;
    const char* parameters;
    int ready, pending;
    bool connects;
  } cases[] = {
      {"nothing in the way", "", 0, 0, true},
      {"32 ready", "", 32, 0, true},
      {"33 ready", "", 33, 0, false},
      {"2 pending", "", 0, 2, true},
      {"3 pending", "", 0, 3, false},
      {"max_active_conn read each use", "[download_info]\nmax_active_conn=1\n", 2, 0, false},
      {"max_concurrent_connection read each use", "[download_info]\nmax_concurrent_connection=0\n",
       0, 1, false},
      // known = own + 3; with 2 + 2 the counts match though the 3 have no connection.
      {"known count equals ready + pending", "", 2, 2, false},
      {"one short of it", "", 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.parameters);
    // Three records, so the known table holds four entries with the own one.
    tracker_list({rec(0x05000001, 1), rec(0x05000002, 1), rec(0x05000003, 1)});
    // These ids differ from the tracker ids, so they add to the ready count without matching known
    // entries.
    for (int i = 0; i < c.ready; ++i) add_ready(id_of(0x20000000 + uint32_t(i), 1));
    for (int i = 0; i < c.pending; ++i) add_pending(id_of(0x30000000 + uint32_t(i), 1));
    tick_ms(3000);
    EXPECT_EQ(!nat_->peer_connects.empty(), c.connects);
    if (!c.connects) {
      // The stop leaves connection_update due: the connects start once the obstacle is gone.
      m_->ready_peers().clear();
      m_->pending_peers().clear();
      tick_ms(20);
      EXPECT_EQ(nat_->peer_connects.size(), 3u);
    }
  }
}

// The time-server answer lists no segments. Neither the 3000 ms nor the 6000 ms round connects,
// though two peers are known.
TEST_F(PeerScheduleTest, NoConnectsWithoutStorage) {
  make("", {});
  tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
  tick_ms(3000);
  tick_ms(3000);
  EXPECT_TRUE(nat_->peer_connects.empty());
}

// Ready peers 0..n-1 in peer_id order, connected in the reverse order so that the connection
// order and the id order disagree. waits[i] < 0: never queried.
struct query_case {
  const char* name;
  std::vector<int> waits;
  std::vector<int> expected;  // peer indexes in sending order
};

// The expectations read as a walk over the ids from both ends. In the first case the six ids are
// visited 0, 5, 1, 4, 2, and those five are sent longest wait first: 1 (500), 5 (400), 2 (300), 4
// (200), 0 (100). Index 3 is skipped even with a 900 ms wait.
TEST_F(PeerScheduleTest, QueryRoundWalk) {
  const query_case cases[] = {
      {"6 queried: the walk's five, longest wait first",
       {100, 500, 300, 900, 200, 400},
       {1, 5, 2, 4, 0}},
      {"7 queried: the shortest wait of the walk drops out, ties in id order",
       {300, 300, 300, 900, 300, 300, 500},
       {6, 0, 1, 2, 4}},
      {"7 never queried: the walk stops at five", {-1, -1, -1, -1, -1, -1, -1}, {0, 6, 1, 5, 2}},
      {"7, some never queried: those first", {-1, 20, 40, -1, -1, 30, 10}, {0, 4, 2, 5, 1}},
      {"6, two never queried", {100, 200, -1, 1000, 50, -1}, {5, 2, 1, 0, 4}},
      {"5 ready: all of them, by connection", {10, 20, 30, 40, 50}, {4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make("[download_info]\npeer_get_peer_interval=1\n[source_info]\nmax_peers_get=7\n");
    tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
    // peer_get_peer_interval=1 makes the round fire at 1000 ms (980 + 20), so waits are measured
    // from that moment.
    const uint32_t round = clock_.now() + 1000;
    std::vector<conn_t> conns(c.waits.size());
    // Peers are added from the highest index down, so connection order is the reverse of id order.
    // The all-five case shows connection order: 4, 3, 2, 1, 0.
    for (int i = int(c.waits.size()) - 1; i >= 0; --i) {
      // Ids that differ in the order-deciding places: ip, then port.
      const peer_id id = id_of(0x0C000000 + uint32_t(i / 2), uint16_t(1 + (i % 2) * 255));
      // Index i gets ip 0x0C000000 + i/2 and port 1 or 256. Each pair shares an ip, and 256 sorts
      // above 1 only as a number.
      conns[size_t(i)] = add_ready(id);
      if (c.waits[size_t(i)] >= 0)
        m_->ready_peers()[conns[size_t(i)]]->peer_flags.set("last_query_peer_time",
                                                           round - uint32_t(c.waits[size_t(i)]));
    }
    tick_ms(980);
    EXPECT_TRUE(nat_->frames_of(9).empty()) << "peers_update is not due yet";
    tick_ms(20);
    std::vector<int> sent;
    for (const auto& [conn, frame] : nat_->frames_of(9)) {
      // Every query frame is identical. Its last byte carries max_peers_get, 7 here.
      EXPECT_EQ(frame, (std::vector<uint8_t>{0, 8, 0, 0, 0, 9, 1, 7}));
      for (size_t i = 0; i < conns.size(); ++i)
        if (conns[i] == conn) sent.push_back(int(i));
    }
    EXPECT_EQ(sent, c.expected);
    // kPeersGet counts outstanding queries, one per frame sent.
    EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), int64_t(c.expected.size()));
    for (size_t i = 0; i < conns.size(); ++i) {
      const peer_context& ctx = *m_->ready_peers().at(conns[i]);
      const bool asked = std::find(sent.begin(), sent.end(), int(i)) != sent.end();
      EXPECT_EQ(ctx.peer_flags.get("query_peer"), asked ? 1 : 0) << i;
      if (asked) {
        EXPECT_EQ(ctx.peer_flags.get("last_query_peer_time"), int64_t(round)) << i;
      }
    }
  }
}

// Each case lifts one condition of the round. The tracker must have answered. The known entries,
// own plus two, must stay below all_peers_count. No query may be outstanding. A ready peer must
// exist, and the interval must be due.
TEST_F(PeerScheduleTest, QueryRoundGates) {
  struct {
    const char* name;
    uint32_t answered, all_peers;
    int64_t peers_get;
    int ready;
    uint32_t wait;
    bool sends;
  } cases[] = {
      {"all clear", 1, 100, 0, 2, 1000, true},
      {"tracker never answered", 0, 100, 0, 2, 1000, false},
      {"known (own + 2) reach all_peers_count", 1, 3, 0, 2, 1000, false},
      {"one more peer online", 1, 4, 0, 2, 1000, true},
      {"a query outstanding", 1, 100, 1, 2, 1000, false},
      {"no ready peer", 1, 100, 0, 0, 1000, false},
      {"peers_update not due", 1, 100, 0, 2, 999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make("[download_info]\npeer_get_peer_interval=1\n");
    tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
    tracker_->answered = c.answered;
    tracker_->peers = c.all_peers;
    if (c.peers_get) m_->counters().set(counter_names::kPeersGet, c.peers_get);
    for (int i = 0; i < c.ready; ++i) add_ready(id_of(0x0C000000 + uint32_t(i), 1));
    tick_ms(c.wait);
    EXPECT_EQ(!nat_->frames_of(9).empty(), c.sends);
    // With two ready peers, every one of them is asked and each adds one to the counter.
    EXPECT_EQ(m_->counters().get(counter_names::kPeersGet),
              c.peers_get + (c.sends ? c.ready : 0));
  }
}

// interval 2 makes the rounds fall every 2000 ms. max_peers_get=300 must fit the one-byte field.
TEST_F(PeerScheduleTest, UnansweredQueryHoldsRoundsForOneIntervalAndMaxIsOneByte) {
  make("[download_info]\npeer_get_peer_interval=2\n[source_info]\nmax_peers_get=300\n");
  tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
  const conn_t p = add_ready(id_of(0x0C000000, 1));
  tick_ms(2000);
  ASSERT_EQ(nat_->frames_of(9).size(), 1u);
  // 300 is sent as 255.
  EXPECT_EQ(nat_->frames_of(9)[0].second, (std::vector<uint8_t>{0, 8, 0, 0, 0, 9, 1, 255}));
  // A reply clears the flag and the count; the next due round asks again.
  const std::vector<uint8_t> reply = encode_peer_list_reply(7, {});
  // on_message takes the frame without its five-byte prefix.
  ASSERT_TRUE(m_->on_message(m_->ready_peers().at(p).get(), reply.data() + 5, uint32_t(reply.size() - 5)));
  EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), 0);
  EXPECT_EQ(m_->ready_peers().at(p)->peers_known, 7);
  tick_ms(2000);
  ASSERT_EQ(nat_->frames_of(9).size(), 2u);
  // Unanswered, it holds every round until one interval has passed; then it is given up and the
  // same round asks again.
  tick_ms(1980);
  // Rounds inside the interval are held while the query is unanswered.
  EXPECT_EQ(nat_->frames_of(9).size(), 2u) << "peers_get stays 1 within the interval";
  EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), 1);
  // At one interval after the send the query is given up: the counter drops, and the same round
  // asks again, raising it back to 1.
  tick_ms(20);
  EXPECT_EQ(nat_->frames_of(9).size(), 3u);
  EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), 1) << "given up, then asked again";
  EXPECT_EQ(m_->ready_peers().at(p)->peer_flags.get("query_peer"), 1);
  // A peer that closes with its query outstanding takes its count along.
  m_->i_onBreak(p, m_->ready_peers().at(p).get());
  EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), 0);
}

// Rules the cases pin down. Only peers on the own public address count. The smallest rank below
// the own wins, and ties go to the first connection. An equal rank qualifies only with an id above
// the own id, and a lower rank beats an equal one.
TEST_F(PeerScheduleTest, LanElection) {
  struct peer {
    bool same_net;
    uint16_t rank;
    bool id_above_own;
  };
  struct {
    const char* name;
    uint32_t own_rank;
    std::vector<peer> peers;
    int leader;  // index, -1 none
  } cases[] = {
      {"3 and 5 behind one address: 5 elects 3", 5, {{true, 3, false}}, 0},
      {"smallest rank below the own", 5, {{true, 4, true}, {true, 3, false}}, 1},
      {"a tie goes to the first connection",
       5,
       {{true, 4, true}, {true, 2, false}, {true, 2, true}},
       1},
      {"other networks never", 5, {{false, 0, true}}, -1},
      {"3 and 5: 3 elects nobody", 3, {{true, 5, true}}, -1},
      {"equal rank, smaller id: nobody", 3, {{true, 3, false}}, -1},
      {"equal rank, greater id", 3, {{true, 3, false}, {true, 3, true}}, 1},
      {"below beats equal", 3, {{true, 3, true}, {true, 2, false}}, 1},
      {"own rank 0: only an equal rank with a greater id",
       0,
       {{true, 0, false}, {true, 0, true}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rank_ = c.own_rank;
    make("");
    ASSERT_EQ(m_->lan_rank(), c.own_rank);
    std::vector<conn_t> conns;
    for (size_t i = 0; i < c.peers.size(); ++i) {
      const peer& p = c.peers[i];
      // Same ip as the own id; the port puts the id above or below it.
      const peer_id id = id_of(kOwnIp, uint16_t(p.id_above_own ? 30000 + i : 10000 + i));
      // Same ip as the own id, so the port alone decides the order. The cases take 30000+i as
      // above the own id and 10000+i as below it.
      conns.push_back(add_ready(id, p.same_net ? kOwnIp : kOtherNet, p.rank));
    }
    tick_ms(20);
    // lan_leader 0 means no leader.
    EXPECT_EQ(m_->lan_leader(), c.leader < 0 ? 0u : conns[size_t(c.leader)]);
  }
}

TEST_F(PeerScheduleTest, LeaderIsKeptUntilItClosesAndStopsHttpAboveDanger) {
  rank_ = 5;
  make("[download_info]\nfirst_http_check_time=0\n");
  tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
  // The sink reports 120 s buffered, between the danger and protected levels given in the comment.
  sink_.stat = 120000;  // above danger (110 s), below protected (150 s)
  const conn_t first = add_ready(id_of(0x0C000000, 1), kOwnIp, 3);
  tick_ms(20);
  ASSERT_EQ(m_->lan_leader(), first);
  // -1 is the meta.dat task, the only one so far.
  ASSERT_EQ(source_->created_ids(), (std::vector<int64_t>{-1}));
  deliver_meta();

  // A lower rank than the current leader, yet the leader stays.
  const conn_t better = add_ready(id_of(0x0C000001, 1), kOwnIp, 1);
  tick_ms(3000);
  EXPECT_EQ(m_->lan_leader(), first) << "set once";
  EXPECT_EQ(source_->created_ids(), (std::vector<int64_t>{-1})) << "a leader and the buffer above danger";

  // Closing the leader clears it. The next step elects among the remaining peers.
  m_->i_onBreak(first, m_->ready_peers().at(first).get());
  EXPECT_EQ(m_->lan_leader(), 0u);
  tick_ms(20);
  EXPECT_EQ(m_->lan_leader(), better);

  // Without a leader the same buffer lets HTTP go on.
  m_->i_onBreak(better, m_->ready_peers().at(better).get());
  // A peer on another network cannot lead, so HTTP goes on and creates segment 100.
  add_ready(id_of(0x0C000002, 1), kOtherNet, 0);
  tick_ms(20);
  EXPECT_EQ(m_->lan_leader(), 0u);
  EXPECT_EQ(source_->created_ids(), (std::vector<int64_t>{-1, 100}));
}

// The listed ids span a range [lo, hi] in id order. Unlisted entries inside [lo, hi) with no
// connection are erased. Entries outside the range, connected ones and the own entry stay. Listed
// records replace stored ones, which the 'S' marker shows.
TEST_F(PeerScheduleTest, MergeOfTrackerLists) {
  const peer_id a = id_of(0x01000002, 5), b = id_of(0x01800000, 5), c = id_of(0x02000001, 5),
                d = id_of(0x02000001, 256), e = id_of(0x03000000, 5);
  const auto r = [](const peer_id& id, uint8_t nat = 'R') {
    peer_record x = rec(id.ip, id.port);
    x.nat_type = nat;
    return x;
  };
  struct {
    const char* name;
    std::vector<peer_id> before, connected, list, after;
  } cases[] = {
      {"one record erases nothing", {a, b, c}, {}, {e}, {a, b, c, e}},
      {"unlisted idle entries in [lo, hi) go", {a, b, c, d, e}, {}, {a, d}, {a, d, e}},
      // By wire bytes b would sort before a and d before c: a memcmp keeps b and c.
      {"the range follows the id order", {a, b, c, d}, {}, {a, d}, {a, d}},
      {"hi itself is listed, above it stays", {a, b, c, e}, {}, {a, c}, {a, c, e}},
      {"connected entries stay", {a, b, c, d}, {b}, {a, d}, {a, b, d}},
  };
  // Each case starts from a fresh module, then loads `before` as the first tracker list.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    make("");
    std::vector<peer_record> first;
    for (const peer_id& id : cs.before) first.push_back(r(id));
    tracker_list(first);
    // Every other known id is refused, so the one connect round reaches only the id meant to be
    // connected.
    for (const peer_id& id : cs.connected) {
      nat_->refused.clear();
      for (const peer_id& other : cs.before)
        if (other != id) nat_->refused.insert(other);
    }
    if (!cs.connected.empty()) {
      tick_ms(3000);
      ASSERT_NE(known_conn(cs.connected[0]), 0u);
    }
    std::vector<peer_record> list;
    for (const peer_id& id : cs.list) list.push_back(r(id, 'S'));
    tracker_list(list);
    std::vector<peer_id> expected = cs.after;
    // The own entry is always in the known table, whether listed or not.
    expected.push_back(m_->own_record().id);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(known_ids(), expected);
    // Listed records overwrite the stored ones.
    for (const peer_id& id : cs.list) EXPECT_EQ(m_->known_peers().at(id).record.nat_type, 'S');
    for (const peer_id& id : cs.connected) EXPECT_NE(known_conn(id), 0u);
  }
}

// The own id lies between `below` and `above`. The second list spans it without naming it, and it
// still stays.
TEST_F(PeerScheduleTest, MergeKeepsOwnEntryAndConnectionsOnUpdate) {
  make("");
  const peer_record own = m_->own_record();
  const peer_id below = id_of(kOwnIp - 1, 1), above = id_of(kOwnIp + 1, 1);
  tracker_list({rec(below.ip, below.port), rec(above.ip, above.port)});
  tick_ms(3000);
  const conn_t to_below = known_conn(below);
  ASSERT_NE(to_below, 0u);
  // A list around the own entry that does not name it, and new values for a connected peer.
  peer_record moved = rec(below.ip, below.port, 0xC0A80009);
  // New values for the connected `below` peer. The merge must store them while keeping its
  // connection.
  moved.upnp_state = 'P';
  moved.upnp_port = 4000;
  tracker_list({moved, rec(above.ip, above.port)});
  EXPECT_EQ(known_ids(), (std::vector<peer_id>{below, own.id, above}));
  EXPECT_EQ(m_->known_peers().at(below).record, moved);
  // The record is replaced, but the entry keeps its connection.
  EXPECT_EQ(known_conn(below), to_below);
}

// Union of the ready peers' maps for one segment. bit_count is the longest map's count, and
// set_count counts each bit once. A map for segment 200 sits beside each one to show that only the
// asked segment is read.
TEST_F(PeerScheduleTest, PeerBlocksIsTheUnionOfReadyPeers) {
  make("");
  const auto bits = [](int32_t n, std::vector<int> set) {
    segment_bitmap b;
    b.reset(n);
    for (int i : set) b.set(i);
    return b;
  };
  struct {
    const char* name;
    std::vector<segment_bitmap> maps;
    int32_t bit_count, set_count;
  } cases[] = {
      {"none", {}, 0, 0},
      {"halves make it whole", {bits(10, {0, 1, 2, 3, 4}), bits(10, {5, 6, 7, 8, 9})}, 10, 10},
      {"overlap counts once", {bits(4, {0, 1}), bits(4, {1, 2})}, 4, 3},
      {"a shorter map cannot complete a longer one",
       {bits(4, {0, 1, 2, 3}), bits(6, {0, 1})},
       6,
       4},
      {"an empty map adds nothing", {segment_bitmap{}, bits(3, {0, 1, 2})}, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_->ready_peers().clear();
    for (size_t i = 0; i < c.maps.size(); ++i) {
      const conn_t conn = add_ready(id_of(0x0C000000 + uint32_t(i), 1));
      m_->ready_peers().at(conn)->bitmaps[100] = c.maps[i];
      // The map for segment 200 must stay out of the union for segment 100.
      m_->ready_peers().at(conn)->bitmaps[200] = bits(2, {0, 1});
    }
    const segment_bitmap u = m_->peer_blocks(100);
    EXPECT_EQ(u.bit_count, c.bit_count);
    EXPECT_EQ(u.set_count, c.set_count);
    EXPECT_EQ(u.complete(), c.bit_count > 0 && c.bit_count == c.set_count);
  }
  // Bits a map holds beyond its own count are not blocks; pending peers do not count.
  m_->ready_peers().clear();
  // Count 3 with only bit 0 counted; setting the whole byte adds bits 1 to 7.
  segment_bitmap stray = bits(3, {0});
  // Bits 1 and 2 lie within the count and bits 3 to 7 beyond it.
  stray.bytes[0] = 0xFF;
  stray.set_count = 1;
  m_->ready_peers().at(add_ready(id_of(0x0C000000, 1)))->bitmaps[100] = stray;
  m_->ready_peers().at(add_ready(id_of(0x0C000001, 1)))->bitmaps[100] = bits(5, {4});
  const conn_t pending = add_pending(id_of(0x0D000000, 1));
  m_->pending_peers().at(pending)->bitmaps[100] = bits(5, {0, 1, 2, 3, 4});
  const segment_bitmap u = m_->peer_blocks(100);
  EXPECT_EQ(u.bit_count, 5);
  // Bits 0, 1 and 2 from the stray map plus bit 4 from the second give 0x17, four set. Stray bit 3
  // and the pending peer's full map are left out.
  EXPECT_EQ(u.bytes, (std::vector<uint8_t>{0x17}));
  EXPECT_EQ(u.set_count, 4);
}

// All cases have one ready peer. Before start_check_time HTTP asks. A next segment at frame 0
// stops it. After that, HTTP asks only while its rate stays well below the peak: 200000 bytes over
// the 20 s window is a peak of 10000 per second, 5000 still asks, and 9500 and 10000 do not.
TEST_F(PeerScheduleTest, HttpDecisionWithReadyPeers) {
  struct {
    const char* name;
    std::vector<int64_t> starts;
    uint32_t after;       // ms after the first answer
    uint32_t peak_bytes;  // into the all-received meter (20 s window)
    uint32_t current;     // bytes into the HTTP meter just before
    bool asks;
  } cases[] = {
      {"before start_check_time", {100, 200}, 3000, 0, 0, true},
      {"next segment is frame 0", {0, 200}, 3000, 0, 0, false},
      {"current well below peak", {100, 200}, 61000, 200000, 5000, true},
      {"current within a tenth of peak", {100, 200}, 61000, 200000, 9500, false},
      {"current at peak", {100, 200}, 61000, 200000, 10000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make("[download_info]\nfirst_http_check_time=0\n", c.starts);
    tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
    add_ready(id_of(0x0C000000, 1));
    tick_ms(20);
    deliver_meta();
    // Stops one ms short of `after`, with the 20 ms tick already counted, so the bytes are added
    // just before the deciding step.
    clock_.advance(c.after - 20 - 1);
    if (c.peak_bytes) m_->all_received().add(c.peak_bytes);  // peak = bytes x 1000 / 20000
    if (c.current) m_->http_meter().add(c.current);
    tick_ms(1);
    // Two created tasks mean meta.dat plus one segment request.
    EXPECT_EQ(source_->created_ids().size() == 2, c.asks) << source_->created_ids().size();
  }
  // Without ready peers the frame-0 stop does not apply.
  make("[download_info]\nfirst_http_check_time=0\n", {0, 200});
  tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
  tick_ms(20);
  deliver_meta();
  tick_ms(20);
  EXPECT_EQ(source_->created_ids(), (std::vector<int64_t>{-1, 0}));
}

// Once a segment is stored, a have message (type 2) goes to each ready peer. Once it is fed and
// evicted under cache_count=1, a drop message (type 4) follows. The pending peer gets neither.
TEST_F(PeerScheduleTest, StoredSegmentAndDropGoToEveryReadyPeer) {
  make("[download_info]\ncache_count=1\nfirst_http_check_time=0\n", {100, 200});
  tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
  const conn_t p1 = add_ready(id_of(0x0C000000, 1));
  const conn_t p2 = add_ready(id_of(0x0C000001, 1));
  const conn_t waiting = add_pending(id_of(0x0D000000, 1));
  tick_ms(20);
  deliver_meta();
  tick_ms(20);
  ASSERT_EQ(source_->created_ids().back(), 100);
  const std::string seg = make_segment_of(100, {10, 20, 30});
  auto* task = source_->last_task();
  m_->on_source_size(task, int64_t(seg.size()));
  m_->on_source_data(task, reinterpret_cast<const uint8_t*>(seg.data()), uint32_t(seg.size()));
  // Segment id, total size and block count, three for the frames 10, 20 and 30.
  const std::vector<uint8_t> have = encode_segment_have(100, int32_t(seg.size()), 3);
  const auto haves = nat_->frames_of(2);
  ASSERT_EQ(haves.size(), 2u);
  EXPECT_EQ(haves[0], std::make_pair(p1, have));
  EXPECT_EQ(haves[1], std::make_pair(p2, have));

  // The eviction follows in the step that feeds the segment.
  tick_ms(1000);  // fed, then dropped: count 2 > cache 1
  const auto drops = nat_->frames_of(4);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0], std::make_pair(p1, encode_segment_drop(100)));
  EXPECT_EQ(drops[1].first, p2);
  EXPECT_TRUE(nat_->sent.count(waiting) == 0) << "pending peers hear nothing";
}

// peer_get_peer_interval=3 makes peers_update fall due at 3000 ms together with connection_update,
// so one step shows the order of the phase-4 work.
TEST_F(PeerScheduleTest, PhaseFourOrder) {
  make("[download_info]\ncache_count=1\nfirst_http_check_time=0\npeer_get_peer_interval=3\n");
  tracker_list({rec(0x05000001, 1), rec(0x05000002, 1)});
  tick_ms(20);  // the meta.dat task
  deliver_meta();
  // 100 is whole already (a peer's copy, say): the next tick feeds it and then drops it.
  const std::string seg = make_segment_of(100, {10});
  // Segment 100 is written into storage directly: allocated, header set, its one block put. The
  // module finds it whole without a download.
  const auto* bytes = reinterpret_cast<const uint8_t*>(seg.data());
  segment_table t;
  ASSERT_EQ(read_segment_table(bytes, seg.size(), &t), table_status::ok);
  I_file* f = m_->storage()->get(100);
  ASSERT_TRUE(f->alloc(int32_t(seg.size())));
  ASSERT_TRUE(f->set_header(bytes, t.header_length, {}));
  ASSERT_TRUE(f->put_block(t.frame(0), bytes + t.block_start(0), t.block_size(0), {}));
  add_ready(id_of(0x0C000000, 1));
  log_.clear();
  // 20 + 2980 = 3000 ms since construction.
  tick_ms(2980);  // 3000 ms after construction: connection_update and peers_update are due
  const std::string size = std::to_string(seg.size());
  // The order is: feed segment 100, drop message, connects to the two tracker peers, HTTP request
  // for 200, then the peer query.
  EXPECT_EQ(log_, (Events{"sink.segment " + size, "send 4", "connect_peer", "connect_peer",
                          "source.create 200", "send 9"}));
}

}  // namespace
}  // namespace livepeer
