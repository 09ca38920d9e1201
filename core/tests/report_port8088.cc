// The statistics report against a server on 127.0.0.1:8088, driven by calling the job's tick.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/engine_globals.h"
#include "job_harness.h"
#include "servers.h"

namespace core_testing {
namespace {

using clock_type = std::chrono::steady_clock;

const char kHeaders[] =
    "\"headers\":[\"Accept: */*\",\"User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT "
    "5.1)\",\"Host: 127.0.0.1\",\"Connection: close\"]}";

void use_local_stats_host() {
  outside_hosts hosts;
  hosts.stats_host = "127.0.0.1";
  set_hosts(hosts);
}

TEST(Report, OneReportEvery30000Ticks) {
  nginx_server nginx;
  fixture_server stats = start_stats_server(8088);
  ASSERT_EQ(stats.port, 8088);
  use_local_stats_host();
  job_harness h;
  const uint8_t id[4] = {0xff, 0xff, 0xff, 0xff};
  memcpy(h.node.self.node_id, id, 4);
  auto job = h.make_job("r.flv");
  job->start_download(nginx.url("/v/abc/clip.flv"), nullptr);
  ASSERT_TRUE(job->started());

  for (uint32_t t = 20; t < 30000; t += 20) job->download_tick(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count_lines(stats.log, "HEAD"), 0);

  job->download_tick(30000);
  ASSERT_EQ(wait_lines(stats.log, "HEAD", 1), 1);
  std::vector<std::string> lines = read_lines(stats.log);
  ASSERT_EQ(lines.size(), 1u);
  // The job fetches meanwhile, so its HTTP rate is whatever it measured.
  const std::string start =
      "{\"request\":\"HEAD /index.html?logtype=acc&id=4294967295&md5="
      "00000000000000000000000000000000&vip=0&p2pul=0.00&p2pdl=0.00&httpdl=";
  EXPECT_EQ(lines[0].compare(0, start.size(), start), 0) << lines[0];
  const std::string end = std::string(" HTTP/1.1\",") + kHeaders;
  ASSERT_GT(lines[0].size(), start.size() + end.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
  std::string rate = lines[0].substr(start.size(), lines[0].size() - start.size() - end.size());
  EXPECT_NE(rate.find('.'), std::string::npos);
  EXPECT_EQ(rate.size() - rate.find('.'), 3u) << rate;
  EXPECT_EQ(job->report_rid(), "00000000000000000000000000000000");

  for (uint32_t t = 30020; t < 60000; t += 20) job->download_tick(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_lines(stats.log, "HEAD"), 1);
  job->download_tick(60000);
  EXPECT_EQ(wait_lines(stats.log, "HEAD", 2), 2);
}

// Once the index server has named the video, the report carries its rid.
TEST(Report, AKnownVideoReportsItsRid) {
  nginx_server nginx;
  fixture_server stats = start_stats_server(8088);
  ASSERT_EQ(stats.port, 8088);
  const std::string rid = "0123456789abcdef00112233445566ff";
  index_fixture index("{\"resources\":[{\"match\":\"\",\"body\":\"<div id=\\\"ovdata\\\">rid=" +
                      rid + "||flen=104857600||md5=" + std::string(32, '0') + "\"}]}");
  outside_hosts hosts;
  hosts.stats_host = "127.0.0.1";
  hosts.index_server = index.base();
  set_hosts(hosts);
  job_harness h;
  auto job = h.make_job("known.flv");
  job->peer_source().set_speed(250.0f);  // no HTTP work: only the report matters here
  job->start_download(nginx.url("/v/abc/clip.flv"), nullptr);
  ASSERT_TRUE(job->started());
  for (uint32_t t = 20; t <= 30000; t += 20) {
    job->download_tick(t);
    if (t % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_EQ(wait_lines(stats.log, "HEAD", 1), 1);
  EXPECT_NE(read_lines(stats.log)[0].find("&md5=" + rid + "&vip="), std::string::npos)
      << read_lines(stats.log)[0];
  EXPECT_EQ(job->report_rid(), rid);
}

// The report of a job without records never goes out, and ends with the job.
TEST(Report, NoRecordsNoReport) {
  fixture_server stats = start_stats_server(8088);
  ASSERT_EQ(stats.port, 8088);
  use_local_stats_host();
  job_harness h;
  auto job = h.make_job("none.flv");
  for (uint32_t t : {30000u, 60000u}) job->download_tick(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_lines(stats.log, "HEAD"), 0);
}

// A report waiting on a silent server does not hold up the job's destruction, and the records
// are released only after the report has ended.
TEST(Report, DestroyingAJobWithAReportInFlightReturnsPromptly) {
  nginx_server nginx;
  fixture_server silent = start_bad_server("silent", 8088);
  ASSERT_EQ(silent.port, 8088);
  use_local_stats_host();
  job_harness h;
  auto job = h.make_job("s.flv");
  job->start_download(nginx.url("/v/abc/clip.flv"), nullptr);
  ASSERT_TRUE(job->started());
  job->download_tick(30000);
  ASSERT_EQ(wait_lines(silent.log, "HEAD /index.html?logtype=acc", 1, 5000), 1);

  auto start = clock_type::now();
  job.reset();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
  EXPECT_LT(took.count(), 1000);
  EXPECT_EQ(h.record("s.flv"), nullptr);
}

}  // namespace
}  // namespace core_testing
