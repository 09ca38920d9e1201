// What the download module hands its tracker and log-server clients.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_clock.h"
#include "peers/log_server.h"
#include "net/runtime_info.h"
#include "shared/coding.h"
#include "peers/tracker.h"

namespace livepeer {
namespace {

TEST(LogServerClient, KeepsTheRecordAndUpToTenEntries) {
  fakes::FakeClock clock;
  // The record starts as null.
  C_log_server log("10.0.0.5:5200", nullptr);
  EXPECT_EQ(log.record(), nullptr);
  // 412 bytes is more than the largest copy of 286.
  uint8_t area[412];
  for (int i = 0; i < 412; ++i) area[i] = uint8_t(i);
  struct {
    uint32_t n;
    uint32_t copied;
  } cases[] = {{0, 206}, {3, 230}, {10, 286}, {11, 286}, {0xFFFFFFFF, 286}};
  for (const auto& c : cases) {
    orvo::EncodeFixed32LE(area + runtime_info::kPlayStopTimes, c.n);
    log.set_record(area);
    ASSERT_NE(log.record(), nullptr);
    EXPECT_EQ(log.record_length(), c.copied) << c.n;
    EXPECT_EQ(0, std::memcmp(log.record(), area, c.copied));
  }
  // The default interval is 20000. A [log_module] report_interval replaces it, and a later page
  // without the key keeps the last value.
  EXPECT_EQ(log.report_interval(), 20000u);
  log.set_parameters("[log_module]\nreport_interval = 5000\n");
  EXPECT_EQ(log.report_interval(), 5000u);
  log.set_parameters("[log_module]\n");
  EXPECT_EQ(log.report_interval(), 5000u) << "an absent key keeps the interval";
  EXPECT_FALSE(log.step());
}

TEST(TrackerClient, KeepsTheLastRecord) {
  // The stored record is returned as it was set, and a new tracker has no answers and no peers.
  C_tracker t({"p", "s"}, 1, 2, nullptr, nullptr);
  peer_record r;
  r.public_ip = 42;
  t.set_record(r);
  EXPECT_EQ(t.record(), r);
  EXPECT_EQ(t.answers(), 0u);
  EXPECT_EQ(t.all_peers_count(), 0u);
  EXPECT_FALSE(t.step());
}

}  // namespace
}  // namespace livepeer
