// Download modules talking to each other through in-memory pipes (fakes/pipe_nat.h), on one fake
// clock: each had a scripted time answer and gets its peer list from a fake tracker; everything
// else between them is their own handshakes and messages.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_parts.h"
#include "fakes/fake_source.h"
#include "fakes/module_setup.h"
#include "fakes/pipe_nat.h"
#include "module/download_module.h"
#include "peers/time_server.h"
#include "net/net_helpers.h"
#include "peers/peer_messages.h"
#include "segment_maker.h"

namespace livepeer {
namespace {

using namespace fakes;
using livepeer::testing::make_segment_of;

// The time server as far as a module asks it: the local address of its last connection. Its
// answers are handed to the module by the test.
class ScriptedTimeServer : public C_time_server {
 public:
  ScriptedTimeServer(const stream_ids& ids, I_time_data_handler* h, uint32_t local)
      : C_time_server(ids, 0, 0, nullptr, h), local_(local) {}
  bool step() override { return false; }
  uint32_t local_ip() const override { return local_; }

 private:
  uint32_t local_;
};

struct node {
  uint32_t public_ip = 0;
  uint32_t local_ip = 0;
  uint16_t rank = 0;
  uint8_t mac = 0;
  FakeSink sink;
  PipeNat* nat = nullptr;
  FakeTracker* tracker = nullptr;
  FakeSource* source = nullptr;
  std::unique_ptr<C_download_module> m;
};

constexpr uint32_t kA = 0x0A000001, kB = 0x0A000002, kC = 0x0A000003;  // 10.0.0.1-3

class PeerModulesTest : public ::testing::Test {
 protected:
  PeerModulesTest() : clock_(50000, 1700000000) {}
  ~PeerModulesTest() override {
    for (auto& n : nodes_) n->m.reset();
  }

  // A started module at `public_ip` (its local address too unless given) that had its
  // parameters and a first answer listing `starts`.
  node& add(uint32_t public_ip, uint16_t rank, uint32_t local_ip = 0,
            const std::vector<int64_t>& starts = {100}) {
    nodes_.push_back(std::make_unique<node>());
    node& n = *nodes_.back();
    n.public_ip = public_ip;
    n.local_ip = local_ip ? local_ip : public_ip;
    n.rank = rank;
    n.mac = uint8_t(nodes_.size());
    download_env e = fixed_env([&n] { return n.rank; }, {2, 0, 0, 0, 0, n.mac, 0, 0}, &public_is_local_);
    e.clock = &clock_;
    e.make_nat_module = [this, &n](I_nat_handler* owner) {
      n.nat = new PipeNat(net_, n.local_ip, owner);
      return n.nat;
    };
    e.make_time_server = [&n](const stream_ids& ids, uint32_t, uint16_t, I_tcpModule*,
                              I_time_data_handler* h) {
      return new ScriptedTimeServer(ids, h, n.local_ip);
    };
    e.make_tracker = answered_tracker(&n.tracker, 3);
    e.make_log_server = [](const std::string&, I_tcpModule*) -> C_log_server* { return nullptr; };
    e.make_source = [&n](const source_params&) {
      n.source = new FakeSource;
      return n.source;
    };
    n.m = std::make_unique<C_download_module>(module_params(), e);
    n.m->start(&n.sink);
    n.m->on_parameters(parameters_.c_str());
    answer(n, starts);
    return n;
  }
  void answer(node& n, const std::vector<int64_t>& starts) {
    const std::string text = time_answer(dotted_quad_text(n.public_ip), starts);
    n.m->on_time_answer(text.c_str(), uint32_t(text.size()), false);
  }
  // The tracker's reply: the records of `listed`, the node's own among them.
  void tracker_list(node& n, const std::vector<node*>& listed) {
    std::vector<uint8_t> bytes(listed.size() * peer_record::kWireSize);
    for (size_t i = 0; i < listed.size(); ++i)
      listed[i]->m->own_record().encode(bytes.data() + i * peer_record::kWireSize);
    n.m->on_peers(bytes.data(), uint32_t(listed.size()));
  }
  // Steps every module every 20 ms for `ms`.
  void run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 20) {
      clock_.advance(20);
      for (auto& n : nodes_) n->m->step();
    }
  }
  // The meta.dat task and then the segment task of `start` end with their data, as the HTTP
  // source would hand it over.
  void http_delivers(node& n, int64_t start, const std::string& seg) {
    if (!n.m->has_meta_data()) {
      run(20);
      ASSERT_FALSE(n.source->created.empty());
      ASSERT_EQ(n.source->created[0].first, -1);
      n.m->on_source_size(task(1), 4);
      n.m->on_source_data(task(1), reinterpret_cast<const uint8_t*>("meta"), 4);
    }
    run(20);
    ASSERT_EQ(n.source->created.back().first, start);
    source_task* t = task(n.source->created.size());
    n.m->on_source_size(t, int64_t(seg.size()));
    n.m->on_source_data(t, reinterpret_cast<const uint8_t*>(seg.data()), uint32_t(seg.size()));
    ASSERT_TRUE(is_complete(n.m->storage()->get(start)));
  }
  static source_task* task(size_t i) { return reinterpret_cast<source_task*>(uintptr_t(i)); }

  // The ready context of `n` for the peer `other`, null when none.
  peer_context* ready_for(node& n, node& other) {
    peer_context* found = nullptr;
    for (auto& [c, ctx] : n.m->ready_peers())
      if (ctx->id == other.m->own_record().id) found = ctx.get();
    return found;
  }
  size_t connects(const node& n) const { return n.nat->peer_connects.size(); }
  // Every message type a node sent on any connection, after the handshakes.
  std::set<uint8_t> message_types(const node& n) const {
    std::set<uint8_t> types;
    for (const auto& [c, bytes] : n.nat->sent) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
      size_t at = bytes.size() >= 43 ? orvo::DecodeFixed16LE(p + 8) : bytes.size();
      while (at + 5 < bytes.size()) {
        types.insert(p[at + 5]);
        at += orvo::DecodeFixed32LE(p + at + 1);
      }
    }
    return types;
  }

  FakeClock clock_;
  PipeNet net_;
  bool public_is_local_ = false;
  std::string parameters_ = "[download_info]\nfirst_http_check_time=0\n";
  std::vector<std::unique_ptr<node>> nodes_;
};

TEST_F(PeerModulesTest, SimultaneousDialEndsInOneConnectionOpenedByTheLowerId) {
  node& a = add(kA, 1);
  node& b = add(kB, 1);
  tracker_list(a, {&a, &b});
  tracker_list(b, {&a, &b});
  run(3000);
  ASSERT_EQ(connects(a), 1u);
  ASSERT_EQ(connects(b), 1u) << "both dialled in the same tick";
  run(2000);
  ASSERT_EQ(a.m->ready_peers().size(), 1u);
  ASSERT_EQ(b.m->ready_peers().size(), 1u);
  const peer_context* at_a = ready_for(a, b);
  const peer_context* at_b = ready_for(b, a);
  ASSERT_TRUE(at_a && at_b);
  EXPECT_EQ(at_a->outgoing, 1) << "a has the lower id: its connection survives";
  EXPECT_EQ(at_b->outgoing, 0);
  EXPECT_EQ(b.m->known_peers().at(a.m->own_record().id).conn, at_b->conn);
  EXPECT_EQ(a.m->known_peers().at(b.m->own_record().id).conn, at_a->conn);
  EXPECT_TRUE(a.m->pending_peers().empty());
  EXPECT_TRUE(b.m->pending_peers().empty());
  run(10 * 3000);
  EXPECT_EQ(connects(a), 1u);
  EXPECT_EQ(connects(b), 1u) << "no re-dial";
  EXPECT_EQ(ready_for(a, b), at_a);
  EXPECT_EQ(ready_for(b, a), at_b);
}

TEST_F(PeerModulesTest, BitmapsFollowWhatTheModulesHold) {
  parameters_ += "cache_count=1\n";
  node& a = add(kA, 1);
  node& b = add(kB, 1);
  tracker_list(a, {&a, &b});
  tracker_list(b, {&a, &b});
  run(5000);
  ASSERT_NE(ready_for(b, a), nullptr);
  const std::string s100 = make_segment_of(100, {10, 20, 30});
  http_delivers(a, 100, s100);
  run(20);
  ASSERT_EQ(ready_for(b, a)->bitmaps.count(100), 1u);
  EXPECT_TRUE(ready_for(b, a)->bitmaps.at(100).complete());
  EXPECT_EQ(ready_for(b, a)->bitmaps.at(100).bit_count, 3);

  // 200 is listed: storage holds two, above cache_count 1; the oldest goes.
  answer(a, {100, 200});
  run(1000);
  EXPECT_EQ(a.m->storage()->count(), 1);
  EXPECT_EQ(ready_for(b, a)->bitmaps.count(100), 0u) << "the drop was announced";
  http_delivers(a, 200, make_segment_of(200, {7, 8}));

  // A late joiner hears of 200 in the bitmaps sent when it is ready.
  node& c = add(kC, 1);
  tracker_list(c, {&a, &c});
  run(5000);
  ASSERT_NE(ready_for(c, a), nullptr);
  ASSERT_EQ(ready_for(c, a)->bitmaps.size(), 1u);
  EXPECT_TRUE(ready_for(c, a)->bitmaps.at(200).complete());
  for (node* n : {&a, &b, &c}) EXPECT_EQ(message_types(*n).count(kDataRequest), 0u);
  EXPECT_EQ(message_types(a), (std::set<uint8_t>{kSegmentHave, kSegmentBitmaps, kSegmentDrop}));
}

TEST_F(PeerModulesTest, PeerListsBringPeersTheTrackerDidNotName) {
  parameters_ += "peer_get_peer_interval=2\n";
  node& a = add(kA, 1);
  node& b = add(kB, 1);
  node& c = add(kC, 1);
  tracker_list(a, {&a, &b});
  tracker_list(b, {&a, &b});
  tracker_list(c, {&b, &c});
  run(5000);
  ASSERT_NE(ready_for(c, b), nullptr);
  EXPECT_EQ(c.m->known_peers().count(a.m->own_record().id), 1u) << "b's reply named a";
  run(4000);
  ASSERT_NE(ready_for(c, a), nullptr);
  EXPECT_EQ(ready_for(c, a)->outgoing, 1);
  EXPECT_NE(ready_for(a, c), nullptr);
  for (const peer_record& r : c.nat->peer_connects) EXPECT_NE(r.id, c.m->own_record().id);
}

TEST_F(PeerModulesTest, OnePeerOfTheLocalNetworkIsElected) {
  struct {
    uint16_t first, second;  // ranks; the first module has the lower id
    bool first_elects, second_elects;
  } cases[] = {
      {3, 5, false, true}, {5, 3, true, false},
      {4, 4, true, false},  // a tie: the lower id elects the higher
      {0, 0, true, false}, {0, 9, false, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::to_string(t.first) + " and " + std::to_string(t.second));
    for (auto& n : nodes_) n->m.reset();
    nodes_.clear();
    node& x = add(kA, t.first, 0xC0A80102);
    node& y = add(kA, t.second, 0xC0A80103);
    tracker_list(x, {&x, &y});
    tracker_list(y, {&x, &y});
    run(5000);
    ASSERT_NE(ready_for(x, y), nullptr);
    ASSERT_NE(ready_for(y, x), nullptr);
    EXPECT_EQ(x.m->lan_leader(), t.first_elects ? ready_for(x, y)->conn : 0u);
    EXPECT_EQ(y.m->lan_leader(), t.second_elects ? ready_for(y, x)->conn : 0u);
  }
}

TEST_F(PeerModulesTest, AnElectedPeerStopsHttpAboveDanger) {
  node& low = add(kA, 3, 0xC0A80102, {100, 200});
  node& high = add(kA, 5, 0xC0A80103, {100, 200});
  tracker_list(low, {&low, &high});
  tracker_list(high, {&low, &high});
  low.sink.stat = high.sink.stat = 120000;  // above danger_buf_time, below protected_buf_time
  run(5000);
  ASSERT_NE(high.m->lan_leader(), 0u);
  ASSERT_EQ(low.m->lan_leader(), 0u);
  for (node* n : {&low, &high}) {
    n->m->on_source_size(task(1), 4);
    n->m->on_source_data(task(1), reinterpret_cast<const uint8_t*>("meta"), 4);
  }
  run(5000);
  EXPECT_EQ(high.source->created.size(), 1u) << "meta.dat only";
  ASSERT_GE(low.source->created.size(), 2u);
  EXPECT_EQ(low.source->created[1].first, 100);
}

}  // namespace
}  // namespace livepeer
