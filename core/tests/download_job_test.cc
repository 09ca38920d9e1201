// The download job's pure rules: the segment plan and the status key.
#include <gtest/gtest.h>

#include "download/downloader_manager.h"
#include "base/segment_plan.h"

namespace {

TEST(SegmentPlan, LengthsToLayouts) {
  const struct {
    uint64_t length;
    uint32_t sources;
    uint32_t count;
    uint32_t size;
  } cases[] = {
      {104857600, 1, 50, 2097152},             // 100 MiB: the quotient rounded up to 2 MiB
      {5, 1, 1, 2097152},                      // tiny: one 2 MiB segment
      {1073741824, 1, 64, 16777216},           // 1 GiB
      {134217728, 1, 64, 2097152},             // exactly 64 x 2 MiB
      {134217729, 1, 33, 4194304},             // one byte more would make a 65th segment
      {134217791, 1, 33, 4194304},             // 64 x 2 MiB + 63
      {134217792, 1, 33, 4194304},             // 64 x (2 MiB + 1): the quotient rounds up
      {104857600, 0, 50, 2097152},             // no source counts as one
      {1073741824, 2, 64, 16777216},           // two sources: never more than 64 segments
      {274743689216, 1, 64, 4292870144u},      // the largest plan that fits 32 bits
  };
  for (const auto& c : cases) {
    auto plan = segment_plan(c.length, c.sources);
    ASSERT_TRUE(plan.has_value()) << c.length;
    EXPECT_EQ(plan->count, c.count) << c.length << " / " << c.sources;
    EXPECT_EQ(plan->size, c.size) << c.length << " / " << c.sources;
    EXPECT_LE(plan->count, 64u);
    EXPECT_GE(uint64_t(plan->count) * plan->size, c.length);
    EXPECT_EQ(plan->size % 2097152, 0u);
  }
}

TEST(SegmentPlan, NoPlanWhenTheSegmentWouldNotFit32Bits) {
  EXPECT_FALSE(segment_plan(274743689217, 1).has_value());
  EXPECT_FALSE(segment_plan(UINT64_MAX, 1).has_value());
  EXPECT_FALSE(segment_plan(0, 1).has_value());
}

TEST(StatusKey, CutAfterTheLastSlashThroughTheFirstFlv) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"abc.flv", "abc.flv"},
      {"d/e/abc.flv", "abc.flv"},
      {"abc.flv.x", "abc.flv"},
      {"abc.flv.flv", "abc.flv"},
      {"abc.mp4", "abc.mp4"},
      {"d/e/abc", "abc"},
      {"d.flv/abc", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(status_key(c.name), c.key) << c.name;
}

}  // namespace
