// How a job learns its length: HEAD requests against nginx and the bad server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/engine_globals.h"
#include "job_harness.h"
#include "servers.h"

namespace core_testing {
namespace {

using clock_type = std::chrono::steady_clock;

int64_t elapsed_ms(clock_type::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

TEST(ResolveLength, RedirectsToAnotherPortAndHostGiveTheLength) {
  nginx_server nginx;
  fixture_server bad = start_bad_server();
  job_harness h;

  auto other_port = h.make_job("a.flv");
  other_port->start_download(
      url_of(bad, "/to/" + std::to_string(nginx.server.port) + "/v/abc/clip.flv?k=1"), nullptr);
  EXPECT_EQ(other_port->file_length(), 104857600u);
  EXPECT_EQ(nginx.count("127.0.0.1 \"HEAD /v/abc/clip.flv?k=1 HTTP/1.1\" 200"), 1);

  auto other_host = h.make_job("b.flv");
  other_host->start_download(nginx.url("/r/abc/clip.flv"), nullptr);
  EXPECT_EQ(other_host->file_length(), 104857600u);
  EXPECT_EQ(nginx.count("127.0.0.1 \"HEAD /r/abc/clip.flv HTTP/1.1\" 302"), 1);
  EXPECT_EQ(nginx.count("127.0.0.2 \"HEAD /v/abc/clip.flv HTTP/1.1\" 200"), 1);
}

// Each answer that gives no length keeps the job trying until the limit, and then it stays without
// length and without records. A silent server costs one request time-out on top.
TEST(ResolveLength, NoLengthLeavesTheJobInertWithinTheLimit) {
  fixture_server bad = start_bad_server();
  job_harness h;
  const uint32_t limit = 2500;  // long enough for two tries a second apart on a loaded machine
  const char* modes[] = {"loop", "nolength", "zero", "garbage", "huge", "reset", "silent"};
  std::vector<std::shared_ptr<downloader_manager>> jobs;
  std::vector<std::future<int64_t>> runs;
  for (const char* mode : modes) {
    auto job = h.make_job(std::string(mode) + ".flv", limit);
    jobs.push_back(job);
    std::string url = url_of(bad, "/" + std::string(mode) + "/clip.flv");
    runs.push_back(std::async(std::launch::async, [job, url] {
      auto start = clock_type::now();
      job->start_download(url, nullptr);
      return elapsed_ms(start);
    }));
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    int64_t took = runs[i].get();
    EXPECT_GE(took, limit) << modes[i];
    EXPECT_LE(took, limit + 10000 + 2000) << modes[i];
    EXPECT_EQ(jobs[i]->file_length(), 0u) << modes[i];
    EXPECT_FALSE(jobs[i]->started()) << modes[i];
    EXPECT_EQ(h.record(std::string(modes[i]) + ".flv"), nullptr) << modes[i];
    EXPECT_EQ(h.info(std::string(modes[i]) + ".flv"), nullptr) << modes[i];
  }
  // The loop is cut after five redirects: six requests per try, and it was tried more than once.
  int loops = count_lines(bad.log, "\"HEAD /loop/clip.flv HTTP/1.1\"");
  EXPECT_GE(loops, 12);
  EXPECT_EQ(loops % 6, 0);
  EXPECT_EQ(count_lines(bad.log, "\"HEAD /silent/clip.flv HTTP/1.1\""), 1);
  EXPECT_EQ(h.node.index.alternates_asked(), 0u);
}

TEST(ResolveLength, AVideoAddressAsksTheAlternatesOnce) {
  fixture_server bad = start_bad_server();
  job_harness h;
  outside_hosts hosts = current_hosts();
  hosts.name_server = "http://127.0.0.1:1/ns?f=";
  set_hosts(hosts);
  auto job = h.make_job("c.flv", 1500);
  job->start_download(url_of(bad, "/zero/v/abc/clip.flv?k=1"), nullptr);
  EXPECT_EQ(job->file_length(), 0u);
  EXPECT_EQ(h.node.index.alternates_asked(), 1u);
  EXPECT_EQ(h.node.index.last_alternates_address(), "http://127.0.0.1:1/ns?f=/v/abc/clip.flv?k=1");
  EXPECT_GE(count_lines(bad.log, "\"HEAD /zero/v/abc/clip.flv?k=1 HTTP/1.1\""), 2);
}

// remove_download and shutdown cancel a job whose HEAD hangs: it returns at once and stays inert.
TEST(ResolveLength, CancelEndsAHangingRequest) {
  fixture_server bad = start_bad_server("silent");
  job_harness h;
  auto job = h.make_job("d.flv");
  auto start = clock_type::now();
  auto run = std::async(std::launch::async, [&] { job->start_download(url_of(bad, "/v/x.flv"), nullptr); });
  for (int i = 0; i < 500 && count_lines(bad.log, "HEAD /v/x.flv") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(count_lines(bad.log, "HEAD /v/x.flv"), 1);
  job->cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(elapsed_ms(start), 9000);
  EXPECT_EQ(job->file_length(), 0u);
  EXPECT_EQ(h.record("d.flv"), nullptr);
}

}  // namespace
}  // namespace core_testing
