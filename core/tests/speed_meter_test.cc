// The rate of a transfer: a quarter of the way to the last second's bytes, once a second.
#include <gtest/gtest.h>

#include "net/speed_meter.h"

namespace {

TEST(SpeedMeter, MovesAQuarterOfTheWayOnceASecondAndDecaysWithoutSamples) {
  speed_meter m;
  m.push(409600, 500);  // 400 KB in the first second
  EXPECT_EQ(m.rate(), 0.0f);  // no update before 1000 ms
  m.update(999);
  EXPECT_EQ(m.rate(), 0.0f);
  m.update(1000);
  EXPECT_FLOAT_EQ(m.rate(), 100.0f);
  m.update(1500);  // less than a second since the last update: nothing
  EXPECT_FLOAT_EQ(m.rate(), 100.0f);
  m.update(2000);  // the sample is older than the window
  EXPECT_FLOAT_EQ(m.rate(), 75.0f);
  m.push(0, 3000);  // 0 bytes leave no sample but still update
  EXPECT_FLOAT_EQ(m.rate(), 56.25f);
  EXPECT_EQ(m.write_index(), 1u);
}

TEST(SpeedMeter, OnlyTheLastSecondCounts) {
  speed_meter m;
  m.push(1024 * 1000, 100);   // outside the window at tick 2000
  m.push(1024 * 400, 1000);   // exactly 1000 ms old at tick 2000: inside
  m.push(1024 * 400, 1999);
  m.update(2000);
  // 0.25 * 800 KB; the first update (at 1000) saw 1400 KB: 350, then 0.75 * 350 + 200.
  EXPECT_FLOAT_EQ(m.rate(), 0.75f * 350.0f + 200.0f);
}

TEST(SpeedMeter, TheRingWrapsAt1024AndOverwritesTheOldestFirst) {
  speed_meter m;
  for (uint32_t i = 0; i < 1024; ++i) m.push(i + 1, 10);
  EXPECT_EQ(m.write_index(), 0u);
  // The sample under the index was cleared when the index came back to it.
  EXPECT_EQ(m.at(0).used, 0);
  EXPECT_EQ(m.at(0).bytes, 1u);
  EXPECT_EQ(m.at(1023).bytes, 1024u);
  m.push(5000, 20);
  EXPECT_EQ(m.at(0).bytes, 5000u);
  EXPECT_EQ(m.at(0).used, 1);
  EXPECT_EQ(m.at(1).used, 0);  // the next oldest is the next to go
  EXPECT_EQ(m.at(2).bytes, 3u);
  EXPECT_EQ(m.at(2).used, 1);
}

// Samples from before the 32-bit tick wrapped still look recent; the rate is then scaled by the
// span instead of taken as it is.
TEST(SpeedMeter, AcrossTheTickWrapTheSumIsScaledBySpan) {
  speed_meter m;
  m.push(2048 * 1000, 0xFFFFFF00u);
  m.update(0xFFFFFF00u);  // the first update, taking the sample in full
  const float before = m.rate();
  EXPECT_FLOAT_EQ(before, 500.0f);
  m.update(1500);  // 1756 ms later; the old sample's tick is not below 1500 - 1000
  const uint32_t span = 1500u - 0xFFFFFF00u;
  EXPECT_GT(span, 1000u);
  EXPECT_FLOAT_EQ(m.rate(), float(0.25 * (2048.0 * 1000 * 1000 / span) / 1024 + 0.75 * before));
}

}  // namespace
