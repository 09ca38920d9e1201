// A job's sources over time: a fast peer source takes the HTTP source's new work away, but not
// the run it is on; a job removed once its last segment is checked leaves a finished file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "job_harness.h"
#include "servers.h"

namespace core_testing {
namespace {

TEST(JobFetch, AFastPeerLeavesTheHttpSourceOnlyItsRunningRun) {
  // A pause of a loaded machine is no failure here.
  struct patient {
    patient() { http_downloader::set_receive_timeout_ms(100); }
    ~patient() { http_downloader::set_receive_timeout_ms(0); }
  } receives;
  nginx_server nginx;
  ASSERT_TRUE(make_random_file(nginx.root.path() + "/v/f/clip.flv", 24 * 1048576, 21));
  job_harness h;
  auto job = h.make_job("f.flv");
  job->start_download(nginx.url("/s/f/clip.flv"), nullptr);
  ASSERT_TRUE(job->started());
  _STRU_DOWNLOAD_INFO* info = h.info("f.flv");
  ASSERT_NE(info, nullptr);
  http_downloader& source = *info->http_sources[0];

  uint32_t t = 20;
  job->download_tick(t);  // the HTTP source takes segment 0
  ASSERT_TRUE(source.running());
  job->peer_source().set_speed(250.0f);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (source.running() && std::chrono::steady_clock::now() < deadline) {
    job->download_tick(t += 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(source.running());
  for (int i = 0; i < 50; ++i) {
    job->download_tick(t += 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(source.running());
  EXPECT_TRUE(job->sched().segment(0).all_units_done());
  EXPECT_EQ(job->sched().segment(1).done_count.load(), 0u);
  EXPECT_EQ(nginx.count("\"GET /s/f/clip.flv HTTP/1.1\" 206"), 1);
}

TEST(JobFetch, AJobRemovedAfterItsLastCheckButBeforeTheNextTickFinishesItsFile) {
  nginx_server nginx;
  // Two segments, and more than the 16 units a partial file keeps in memory.
  const uint64_t length = 3 * 1048576;
  const std::string origin = nginx.root.path() + "/v/g/clip.flv";
  ASSERT_TRUE(make_random_file(origin, length, 22));
  job_harness h;
  auto job = h.make_job("g.flv");
  job->start_download(nginx.url("/v/g/clip.flv"), nullptr);
  ASSERT_TRUE(job->started());
  scheduler& s = job->sched();
  ASSERT_EQ(s.segment_count(), 2u);

  // Ticks until the last segment is under way, then none: the job goes, as when the stream
  // server drops it the moment its player has the last unit, before the next tick.
  uint32_t t = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!s.segment(1).units[0].assigned.load() && std::chrono::steady_clock::now() < deadline) {
    job->download_tick(t += 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (!s.all_segments_done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(s.all_segments_done());
  ASSERT_FALSE(s.finished());

  job.reset();
  const std::string cached = h.cache.path() + "/g.flv";
  EXPECT_FALSE(std::ifstream(cached + ".core.tmp").good());
  EXPECT_TRUE(read_file(cached) == read_file(origin));
}

}  // namespace
}  // namespace core_testing
