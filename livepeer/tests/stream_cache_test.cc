// The stream cache: ingest of segments, pacing on the tick, and what each subscriber receives
// in which order, with a fake clock and a handler that records every event per player.
#include "rtmp/stream_cache.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "rtmp_test_bytes.h"
#include "segment_maker.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

using testing::block;
using testing::segment_of;
using testing::segment_of_raw;

// Tests move tick and seconds by hand; sleep returns at once so nothing waits.
class FakeClock : public platform::Clock {
 public:
  uint32_t tick = 1000;
  int64_t seconds = 1700000000;
  uint32_t tick_ms() override { return tick; }
  int64_t unix_seconds() override { return seconds; }
  void sleep_ms(uint32_t) override {}
};

// One call to the handler. A null payload marks a control, and the 12-byte header carries the
// delta as a 24-bit big-endian value at byte 1, the payload length at byte 4 and the type at byte
// 7.
struct event {
  conn_t c;
  bool control;         // the three status controls
  uint8_t header[12];
  std::string payload;
  uint32_t delta() const { return orvo::DecodeFixed24BE(header + 1); }
  uint8_t type() const { return header[7]; }
};

class RecordingHandler : public I_amf_protocol_handler {
 public:
  // The payload is copied at once, its length read from the header, so what was recorded stays as
  // it was delivered.
  bool on_protocol_event(conn_t c, const uint8_t* payload, const uint8_t* header, int) override {
    event e{c, payload == nullptr, {}, {}};
    std::memcpy(e.header, header, 12);
    if (payload) e.payload.assign(reinterpret_cast<const char*>(payload), orvo::DecodeFixed24BE(header + 4));
    events.push_back(e);
    return true;
  }
  void drop_connection(conn_t c) override { dropped.push_back(c); }

  // The payloads (or "<control>") one player received, in order.
  std::vector<std::string> received(conn_t c) const {
    std::vector<std::string> out;
    for (const event& e : events)
      if (e.c == c) out.push_back(e.control ? "<control>" : e.payload);
    return out;
  }
  std::vector<event> events;
  std::vector<conn_t> dropped;
};

// n media blocks named prefix0, prefix1, ... with the given delta each.
std::vector<block> media(const std::string& prefix, int n, uint32_t delta, uint8_t type = 9) {
  std::vector<block> out;
  for (int i = 0; i < n; ++i) out.push_back({type, delta, prefix + std::to_string(i)});
  return out;
}

class StreamCache : public ::testing::Test {
 protected:
  // The fake clock and log sink go in before the cache is built, since the cache reads the clock
  // when constructed (see IdleTime); log lines collect in log_ for later searches.
  void SetUp() override {
    platform::set_clock(&clock_);
    platform::set_log_sink([this](platform::LogChannel, std::string_view t) { log_.append(t); });
    cache_ = std::make_unique<stream_cache>(stream_ids{"p", "s"}, &handler_);
  }
  // The cache is destroyed first, while the fake clock and sink are still installed.
  void TearDown() override {
    cache_.reset();
    platform::set_log_sink(nullptr);
    platform::set_clock(nullptr);
  }
  bool ingest(const std::vector<block>& blocks) {
    auto file = segment_of(blocks);
    return cache_->on_segment(file.data(), uint32_t(file.size()));
  }
  // The tick is set before step runs, so the cache sees the new time; step answers true in these
  // tests on ticks where a queued message became due.
  bool step_at(uint32_t tick) {
    clock_.tick = tick;
    return cache_->step();
  }

  FakeClock clock_;
  std::string log_;
  RecordingHandler handler_;
  std::unique_ptr<stream_cache> cache_;
};

// With the default cache count of 30, the first 20 blocks all go to the cache. Of the next 20, ten
// fill it and ten wait behind a marker: 11 entries and 10 × 100 = 1000 ms of backlog.
TEST_F(StreamCache, IngestFillsTheCacheFirst) {
  ASSERT_TRUE(ingest(media("a", 20, 100)));
  EXPECT_EQ(cache_->cached(), 20u);
  EXPECT_EQ(cache_->pending(), 0u);
  EXPECT_FALSE(cache_->media_seen());
  EXPECT_EQ(cache_->stream_stat(), 0);

  ASSERT_TRUE(ingest(media("b", 20, 100)));
  EXPECT_EQ(cache_->cache_count(), 30);
  EXPECT_EQ(cache_->cached(), 30u);
  EXPECT_EQ(cache_->pending(), 11u);  // ten blocks and the marker
  EXPECT_TRUE(cache_->media_seen());
  EXPECT_EQ(cache_->stream_stat(), 1000);

  // Once something waits, every block of later segments waits too.
  ASSERT_TRUE(ingest(media("c", 4, 250)));
  // Four blocks plus a marker raise pending to 16, and 4 × 250 ms brings the backlog to 2000.
  EXPECT_EQ(cache_->pending(), 16u);
  EXPECT_EQ(cache_->stream_stat(), 2000);
}

// A 100-block segment lifts the cache count to 50; apply_config sets it from cache_count in the
// amf_service section.
TEST_F(StreamCache, BigSegmentRaisesTheCacheCount) {
  ASSERT_TRUE(ingest(media("a", 100, 10)));
  EXPECT_EQ(cache_->cache_count(), 50);
  EXPECT_EQ(cache_->cached(), 50u);
  ASSERT_TRUE(ingest(media("b", 10, 10)));
  EXPECT_EQ(cache_->cache_count(), 50);  // never lowered by a segment
  cache_->apply_config("[amf_service]\ncache_count=7\n");
  EXPECT_EQ(cache_->cache_count(), 7);
  cache_->apply_config("[other]\nx=1\n");
  EXPECT_EQ(cache_->cache_count(), 7);  // the current value is the default
}

// A script-only segment and an empty one leave cache, queue and backlog as they were, and the
// 40-block segment did not lift the count above 30.
TEST_F(StreamCache, ScriptSegmentOnlyReplacesTheKeptCopy) {
  ASSERT_TRUE(ingest(media("a", 40, 100)));
  const size_t cached = cache_->cached(), pending = cache_->pending();
  const int backlog = cache_->stream_stat();
  ASSERT_TRUE(ingest({{18, 0, testing::on_metadata_body()}}));
  ASSERT_TRUE(ingest({}));  // no blocks: not media either
  EXPECT_EQ(cache_->cached(), cached);
  EXPECT_EQ(cache_->pending(), pending);
  EXPECT_EQ(cache_->stream_stat(), backlog);
  EXPECT_EQ(cache_->cache_count(), 30);
}

// The marker header is read from the newest queued entry, with type 9 at byte 7 as for media.
// Setting cache_interval to 1 makes the budget smaller than the 3 × 500 ms of the next segment's
// deltas.
TEST_F(StreamCache, MarkerBytes) {
  ASSERT_TRUE(ingest(media("a", 40, 100)));  // 30 cached (3000 ms), 10 pending (1000 ms)
  uint8_t h[12];
  ASSERT_TRUE(cache_->newest_pending_header(h));
  EXPECT_EQ(rtmp_test::hex(std::vector<uint8_t>(h, h + 12)), "00 00 3E 80 00 00 00 09 80 3E 00 00");

  // A budget overspent by the deltas gives a negative x.
  cache_->apply_config("[global_config]\ncache_interval=1\n");
  ASSERT_TRUE(ingest(media("b", 3, 500)));
  ASSERT_TRUE(cache_->newest_pending_header(h));
  EXPECT_EQ(rtmp_test::hex(std::vector<uint8_t>(h, h + 12)), "00 FF FE 0C 00 00 00 09 0C FE FF FF");
}

// With nothing cached, every block waits. A, at delta 19000, is due at 19000; the marker then
// pushes the base 1000 ms on, so B is due at 19000 + 1000 + 19000 = 39000.
TEST_F(StreamCache, SegmentPacedWholeTakesItsBudget) {
  cache_->apply_config("[amf_service]\ncache_count=0\n");
  cache_->subscribe(1);
  ASSERT_TRUE(ingest({{9, 19000, "A"}}));
  ASSERT_TRUE(ingest({{9, 19000, "B"}}));
  EXPECT_EQ(cache_->stream_stat(), 38000);

  EXPECT_FALSE(step_at(0));  // switches pacing on
  EXPECT_TRUE(cache_->pacing());
  EXPECT_FALSE(step_at(18999));
  EXPECT_TRUE(step_at(19000));
  EXPECT_EQ(handler_.received(1), std::vector<std::string>({"A"}));
  EXPECT_EQ(cache_->stream_stat(), 19000);
  EXPECT_FALSE(step_at(19500));  // the marker moved the base 1000 ms ahead
  EXPECT_FALSE(step_at(38999));
  EXPECT_TRUE(step_at(39000));
  EXPECT_EQ(handler_.received(1), std::vector<std::string>({"A", "B"}));
  EXPECT_EQ(cache_->stream_stat(), 0);

  // An empty queue stops pacing; the next segment starts from when it is paced.
  EXPECT_FALSE(step_at(39001));
  EXPECT_FALSE(step_at(39002));
  EXPECT_FALSE(cache_->pacing());
  ASSERT_TRUE(ingest({{9, 300, "C"}}));
  // C's 300 ms count from 50000, the first step after it arrived, so it is due at 50300.
  EXPECT_FALSE(step_at(50000));
  EXPECT_FALSE(step_at(50299));
  EXPECT_TRUE(step_at(50300));
  EXPECT_EQ(handler_.received(1).back(), "C");
  // The log line names the stream by its second id, s.
  EXPECT_NE(log_.find("s broadcast use "), std::string::npos);
}

// No subscriber is needed: the ten queued blocks, 100 ms in all, go out by tick 100 and join the
// cache, which is then cut back to 30.
TEST_F(StreamCache, CacheIsTrimmedToItsCountAfterAPass) {
  ASSERT_TRUE(ingest(media("a", 40, 10)));
  EXPECT_FALSE(step_at(0));
  EXPECT_TRUE(step_at(100));
  EXPECT_EQ(cache_->cached(), 30u);
  EXPECT_EQ(cache_->pending(), 0u);
}

// The first segment is script-only, and of its two blocks only the on_metadata_body one reaches a
// new player, right after the status control. The next segment fills the three-slot cache with c0,
// c1 and c2 and queues due and later.
TEST_F(StreamCache, DeliveryOrderForANewPlayer) {
  ASSERT_TRUE(ingest({{18, 0, "not metadata"}, {18, 7, testing::on_metadata_body()}}));
  cache_->apply_config("[amf_service]\ncache_count=3\n");
  ASSERT_TRUE(ingest({{9, 40, "c0"}, {8, 20, "c1"}, {9, 40, "c2"}, {9, 40, "due"}, {8, 40, "later"}}));
  ASSERT_EQ(cache_->cached(), 3u);
  cache_->subscribe(7);
  EXPECT_FALSE(step_at(0));
  EXPECT_TRUE(handler_.events.empty());  // nothing before the next due message
  EXPECT_TRUE(step_at(40));
  EXPECT_EQ(handler_.received(7), std::vector<std::string>({"<control>",
                                                           testing::on_metadata_body(),
                                                           "c0", "c1", "c2", "due"}));
  // Replayed messages go out as copies: c0 gets delta 0, while c1 and due keep 20 and 40.
  const auto& ev = handler_.events;
  EXPECT_EQ(ev[1].type(), 18);
  EXPECT_EQ(ev[1].delta(), 7u);  // the metadata block goes as it is
  EXPECT_EQ(ev[2].delta(), 0u);  // the replay's first message, in a copy
  EXPECT_EQ(ev[3].delta(), 20u);
  EXPECT_EQ(ev[5].delta(), 40u);
  // The cached message itself keeps its delta: a later replay would show it.
  EXPECT_TRUE(step_at(80));
  EXPECT_EQ(handler_.received(7).back(), "later");
}

// Player 1 gets the replay of c0, c1 and c2, then m0 at tick 10. m0 then enters the cache, and
// player 2's replay at tick 20 draws on it before m1 goes to both players.
TEST_F(StreamCache, ReplayedMessagesAreNotReplayedAgain) {
  cache_->apply_config("[amf_service]\ncache_count=3\n");
  ASSERT_TRUE(ingest({{9, 10, "c0"}, {9, 10, "c1"}, {9, 10, "c2"}, {9, 10, "m0"}, {9, 10, "m1"},
                      {9, 10, "m2"}}));
  cache_->subscribe(1);
  step_at(0);
  ASSERT_TRUE(step_at(10));
  EXPECT_EQ(handler_.received(1), std::vector<std::string>({"c0", "c1", "c2", "m0"}));
  cache_->subscribe(2);
  ASSERT_TRUE(step_at(20));
  // Without a script segment: no status messages and no metadata. The second player's replay
  // holds only m0, cached since the first one's.
  EXPECT_EQ(handler_.received(2), std::vector<std::string>({"m0", "m1"}));
  EXPECT_EQ(handler_.received(1).back(), "m1");
  EXPECT_EQ(handler_.events[handler_.events.size() - 2].delta(), 0u);  // m0 to player 2
}

// With nothing cached, metadata ingested after play began is sent with its control ahead of the
// next message, m1.
TEST_F(StreamCache, MetadataArrivingLaterIsSentAtTheNextDelivery) {
  cache_->apply_config("[amf_service]\ncache_count=0\n");
  cache_->subscribe(1);
  ASSERT_TRUE(ingest({{9, 10, "m0"}}));
  ASSERT_TRUE(ingest({{9, 10, "m1"}}));
  step_at(0);
  ASSERT_TRUE(step_at(10));
  EXPECT_EQ(handler_.received(1), std::vector<std::string>({"m0"}));
  ASSERT_TRUE(ingest({{18, 0, testing::on_metadata_body()}}));
  ASSERT_TRUE(step_at(20010));  // m0's segment took its 20 s
  EXPECT_EQ(handler_.received(1), std::vector<std::string>({"m0", "<control>",
                                                           testing::on_metadata_body(),
                                                           "m1"}));
}

// The cache is rebuilt at tick 5000 so its idle time starts there. A player or a running play-out
// keeps idle_ms at 0; after the last unsubscribe at 9500 it counts again, reaching 250 at 9750.
TEST_F(StreamCache, IdleTime) {
  clock_.tick = 5000;
  cache_ = std::make_unique<stream_cache>(stream_ids{"p", "s"}, &handler_);
  // Never played out and no player: idle since it was added.
  clock_.tick = 5300;
  EXPECT_EQ(cache_->idle_ms(), 300);
  cache_->subscribe(1);
  EXPECT_EQ(cache_->idle_ms(), 0);
  ASSERT_TRUE(ingest(media("a", 40, 10)));  // starts playing out at tick 5300
  clock_.tick = 9000;
  EXPECT_EQ(cache_->idle_ms(), 0);
  cache_->subscribe(2);
  cache_->unsubscribe(1);
  EXPECT_EQ(cache_->idle_ms(), 0);
  clock_.tick = 9500;
  cache_->unsubscribe(2);
  cache_->unsubscribe(2);  // twice: no effect
  clock_.tick = 9750;
  EXPECT_EQ(cache_->idle_ms(), 250);
}

// Idle time restarts when play-out begins at tick 4000, not at construction at tick 100.
TEST_F(StreamCache, IdleTickIsSetWhenPlayOutStarts) {
  clock_.tick = 100;
  cache_ = std::make_unique<stream_cache>(stream_ids{"p", "s"}, &handler_);
  clock_.tick = 4000;
  ASSERT_TRUE(ingest(media("a", 40, 10)));
  clock_.tick = 4100;
  EXPECT_EQ(cache_->idle_ms(), 100);
}

// Segments play in arrival order although the wall clock reads 2000, 1000, then 1500. The loop
// steps in 10 ms increments until all three have arrived, each segment taking its budget.
TEST_F(StreamCache, KeysFollowArrivalWhenTheWallClockStepsBack) {
  cache_->apply_config("[amf_service]\ncache_count=0\n");
  cache_->subscribe(1);
  clock_.seconds = 2000;
  ASSERT_TRUE(ingest({{9, 10, "A"}}));
  clock_.seconds = 1000;
  ASSERT_TRUE(ingest({{9, 10, "B"}}));
  clock_.seconds = 1500;
  ASSERT_TRUE(ingest({{9, 10, "C"}}));
  step_at(0);
  for (uint32_t t = 10; t <= 100000 && handler_.received(1).size() < 3; t += 10) step_at(t);
  EXPECT_EQ(handler_.received(1), std::vector<std::string>({"A", "B", "C"}));
}

// Each malformed file is refused and leaves the cache empty; a null pointer is refused too, and
// the good segment is still accepted afterwards.
TEST_F(StreamCache, BadSegmentsAreDropped) {
  using testing::block_bytes;
  auto good = segment_of(media("a", 3, 10));
  auto flipped = good;
  // One bit of the last byte flips, and unlike the edits below, the file is not resealed.
  flipped.back() ^= 1;
  auto wrong_length = block_bytes({9, 10, "abc"});
  wrong_length[6] = 4;  // says 4 payload bytes, has 3
  auto short_block = std::vector<uint8_t>{5, 0, 0};
  auto negative_n = good;
  // Bytes 20 to 23 hold the block count, little-endian, so all ones reads as -1; seal is applied
  // after this edit, as for backwards.
  orvo::EncodeFixed32LE(&negative_n[20], 0xFFFFFFFF);
  testing::seal(negative_n);
  auto backwards = segment_of(media("a", 3, 10));
  orvo::EncodeFixed32LE(&backwards[28 + 8], 30);  // offset(1) beyond offset(2)
  testing::seal(backwards);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"damaged byte", flipped},
      {"block length disagrees with the table", segment_of_raw({wrong_length})},
      {"block shorter than its header", segment_of_raw({short_block})},
      {"negative block count", negative_n},
      {"offsets running backwards", backwards},
      {"too short for a table", std::vector<uint8_t>(23)},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cache_->on_segment(file.data(), uint32_t(file.size())));
    EXPECT_EQ(cache_->cached(), 0u);
  }
  EXPECT_FALSE(cache_->on_segment(nullptr, 0));
  EXPECT_TRUE(cache_->on_segment(good.data(), uint32_t(good.size())));
  EXPECT_EQ(cache_->cached(), 3u);
}

}  // namespace
}  // namespace livepeer
