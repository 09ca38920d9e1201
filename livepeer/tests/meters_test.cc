// The rate meters, the transfer meter, the activity trackers and the ctrl_rule01 values, over a
// clock the tests move. Every meter case runs twice: once at a small tick and once with its
// samples straddling the 32-bit wrap of the tick count.
#include <gtest/gtest.h>

#include <string>

#include "module/activity_tracker.h"
#include "net/counter_table.h"
#include "module/download_activity.h"
#include "fakes/fake_clock.h"
#include "module/rate_meter.h"
#include "net/timer_table.h"
#include "module/transfer_meter.h"

namespace livepeer {
namespace {

using fakes::FakeClock;

class MeterTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  MeterTest() : clock_(GetParam()) {}
  // A tick relative to the case's base.
  uint32_t at(uint32_t offset) const { return GetParam() + offset; }
  FakeClock clock_;
};

// 1000 and a base whose samples cross 2^32 a few seconds in.
INSTANTIATE_TEST_SUITE_P(Ticks, MeterTest, ::testing::Values(1000u, 0xFFFFF000u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == 1000u ? std::string("Low") : std::string("Wrapping");
                         });

TEST_P(MeterTest, RateMeterSpanAndPeak) {
  struct sample {
    uint32_t offset;
    uint32_t bytes;
  };
  struct {
    const char* name;
    std::vector<sample> samples;
    uint32_t read_at;
    uint32_t rate;
    uint32_t peak;
  } cases[] = {
      // One sample counts over 1000 ms.
      {"one sample", {{0, 3000}}, 0, 3000, 3000},
      {"kept at exactly the window", {{0, 5000}}, 3000, 5000, 5000},
      {"expired past the window", {{0, 5000}}, 3001, 0, 5000},
      // 5 ms apart: the momentary rate is high, the peak ignores spans of 100 ms or less.
      {"short span", {{0, 1000}, {5, 1000}}, 5, 400000, 1000},
      {"span over 100 ms", {{0, 1000}, {500, 1000}}, 500, 4000, 4000},
      {"oldest expired, one left", {{0, 9000}, {2000, 3000}}, 4500, 3000, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rate_meter m(3000);
    for (const sample& s : c.samples) m.add(s.bytes, at(s.offset));
    EXPECT_EQ(m.rate(at(c.read_at)), c.rate);
    EXPECT_EQ(m.peak(), c.peak);
  }
}

TEST_P(MeterTest, RateMeterTickZeroMeansNow) {
  rate_meter m(3000);
  m.add(3000);
  clock_.advance(3001);
  EXPECT_EQ(m.rate(), 0u);
  EXPECT_EQ(m.total(), 3000u);
  EXPECT_EQ(m.samples(), 0u);
}

TEST_P(MeterTest, WindowMeterDividesByTheWholeWindow) {
  window_meter m(20000);
  EXPECT_EQ(m.add(10000), 500u);
  clock_.advance(900);
  EXPECT_EQ(m.add(10000), 1000u);
  EXPECT_EQ(m.peak(), 1000u);
  // The first sample leaves the window once it is more than 20000 ms old.
  clock_.set(at(20001));
  EXPECT_EQ(m.add(0), 500u);
  EXPECT_EQ(m.peak(), 1000u);
  EXPECT_EQ(m.total(), 20000u);
}

TEST_P(MeterTest, TransferMeterCountsTheShareInsideTheWindow) {
  transfer_meter m(3000);
  const uint32_t now = at(10000);
  clock_.set(now);
  // Started 5000 ms ago, ended 1000 ms ago: 8000 x 2000 / 4000 = 4000 bytes over 2000 ms.
  m.records()[1] = {now - 5000, now - 1000, 8000, {}};
  // In flight: not counted.
  m.records()[2] = {now - 500, now - 501, 100000, {}};
  EXPECT_EQ(m.rate(), 2000u);
  EXPECT_EQ(m.peak(), 2000u);

  // Inside the window: the whole bytes, over the span from the oldest start to the newest end.
  m.records()[3] = {now - 2000, now - 500, 6000, {}};
  EXPECT_EQ(m.rate(), (4000u + 6000u) * 1000u / (3000u - 500u));
  EXPECT_EQ(m.peak(), 4000u);

  // Finished entries leave once they ended a window ago; the in-flight one stays.
  clock_.set(now + 2600);
  const uint32_t peak = m.peak();
  EXPECT_EQ(m.rate(), 0u);
  EXPECT_EQ(m.peak(), peak);
  EXPECT_EQ(m.records().size(), 1u);
  EXPECT_TRUE(m.records().begin()->second.in_flight());
}

TEST_P(MeterTest, TransferMeterWithoutEntries) {
  transfer_meter m(3000);
  EXPECT_EQ(m.rate(), 0u);
  EXPECT_EQ(m.peak(), 0u);
}

TEST_P(MeterTest, ActivityTrackerHoldsSamplesExactlyWhileActive) {
  activity_tracker t;
  EXPECT_FALSE(t.active());
  t.start();
  ASSERT_EQ(t.samples().size(), 1u);
  EXPECT_EQ(t.samples()[0].bytes, 0u);
  t.start();  // a second task of the class adds no marker
  t.add(100);
  EXPECT_EQ(t.samples().size(), 2u);
  t.end();
  EXPECT_TRUE(t.active());
  t.end();
  EXPECT_FALSE(t.active());
  EXPECT_EQ(t.active_count(), 0u);
  t.end();  // an extra end does not wrap the count
  EXPECT_EQ(t.active_count(), 0u);
  t.start();
  EXPECT_EQ(t.samples().size(), 1u);
}

TEST_P(MeterTest, ActivityTrackerTrim) {
  activity_tracker t;
  t.start();  // at 0
  clock_.advance(50000);
  t.add(100);
  clock_.advance(20000);
  t.add(200);
  t.trim(60000);
  ASSERT_EQ(t.samples().size(), 2u);
  EXPECT_EQ(t.samples()[0].tick, at(50000));
  EXPECT_EQ(t.samples()[0].bytes, 0u);
  EXPECT_EQ(t.samples()[1].bytes, 200u);
  EXPECT_EQ(t.rate(), 200u * 1000u / 20000u);
  // Never below two samples, however old.
  clock_.advance(500000);
  t.add(1);
  t.trim(10);
  EXPECT_EQ(t.samples().size(), 2u);
}

TEST_P(MeterTest, ActivityTrackerRate) {
  activity_tracker t;
  EXPECT_EQ(t.rate(), 0u);
  t.start();
  t.add(100);  // same tick: span taken as 200 ms
  EXPECT_EQ(t.rate(), 500u);
  // 5 MB in one second would wrap in 32 bits (5e9 > 2^32).
  clock_.advance(1000);
  t.add(5000000);
  EXPECT_EQ(t.rate(), 5000100u);
  clock_.advance(1);
  t.add(4000000000u);
  t.add(4000000000u);
  EXPECT_EQ(t.rate(), UINT32_MAX);
}

TEST(CtrlRule01, AbsentKeysKeepTheirValue) {
  download_activity a;
  EXPECT_EQ(a.time_out, 60000);
  EXPECT_EQ(a.fine_speed, 100);
  EXPECT_EQ(a.min_interval, 10);
  a.parse("[ctrl_rule01]\ntime_out = 5000\nmin_interval = 3\n[/ctrl_rule01]\n");
  EXPECT_EQ(a.time_out, 5000);
  EXPECT_EQ(a.fine_speed, 100);
  EXPECT_EQ(a.min_interval, 3);
  a.parse("[ctrl_rule01]\nfine_speed = 250\n");
  EXPECT_EQ(a.time_out, 5000);
  EXPECT_EQ(a.fine_speed, 250);
  a.parse("[other]\ntime_out = 1\n");
  EXPECT_EQ(a.time_out, 5000);
  EXPECT_EQ(a.text(), "[other]\ntime_out = 1\n");
}

TEST(TimerTable, EntriesAndWrap) {
  timer_table t;
  EXPECT_EQ(t.find("x"), nullptr);
  // Created as {now, 1000}: first due one interval later.
  EXPECT_FALSE(t.due("x", 0xFFFFFE00u));
  ASSERT_NE(t.find("x"), nullptr);
  EXPECT_EQ(t.find("x")->interval, 1000u);
  EXPECT_FALSE(t.due("x", 0xFFFFFE00u + 999));
  EXPECT_TRUE(t.due("x", 0xFFFFFE00u + 1000));  // past the wrap
  EXPECT_EQ(t.find("x")->last, 0xFFFFFE00u + 1000);
  EXPECT_FALSE(t.due("x", 0xFFFFFE00u + 1001));
  t.set_interval("x", 0, 5);
  EXPECT_TRUE(t.due("x", 0xFFFFFE00u + 1001));
}

TEST(CounterTable, AbsentReadsZeroAndCreatesNothing) {
  counter_table c;
  EXPECT_EQ(c.get(counter_names::kPeersGet), 0);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.add(counter_names::kPeersGet, -1), -1);
  c.set(counter_names::kUpSize, int64_t(1) << 40);
  EXPECT_EQ(c.get("up_size"), int64_t(1) << 40);
}

}  // namespace
}  // namespace livepeer
