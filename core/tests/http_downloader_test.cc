// The HTTP source against the bad server (which logs every raw request) and nginx: the exact
// Range request, the units it hands on, kept-alive connections, and the answers it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "download/http_downloader.h"
#include "log_capture.h"
#include "servers.h"

namespace core_testing {
namespace {

constexpr uint32_t kUnit = 131072;
constexpr uint64_t kFileSize = 600000;

class recording_sink : public downloader::recv_handler {
 public:
  struct unit {
    uint64_t offset;
    bool release;
    std::vector<uint8_t> bytes;
  };

  bool on_data(uint32_t low, uint32_t high, const uint8_t* data, bool release, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    units_.push_back({(uint64_t(high) << 32) | low, release, std::vector<uint8_t>(data, data + kUnit)});
    return true;
  }
  void reset_segment(uint32_t low, uint32_t high, uint8_t flag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    resets_.push_back((uint64_t(high) << 32) | low);
    EXPECT_EQ(flag, 0);
  }
  std::vector<unit> units() {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
  }
  std::vector<uint64_t> resets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    units_.clear();
    resets_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<unit> units_;
  std::vector<uint64_t> resets_;
};

// Fixture servers in Python can take longer than 150 ms to answer on a loaded machine: tests that
// are not about that silence give each run 3 s of it.
struct patient_receives {
  patient_receives() { http_downloader::set_receive_timeout_ms(100); }
  ~patient_receives() { http_downloader::set_receive_timeout_ms(0); }
};

template <class F>
bool wait_until(F done, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(rng());
  return out;
}

// The log form of a raw request head: {"request":<first line>,"headers":[<the others>]
std::string logged_form(const std::string& raw) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = raw.find("\r\n", at)) != std::string::npos && end != at; at = end + 2)
    lines.push_back(raw.substr(at, end - at));
  std::string out = "{\"request\":" + json_quote(lines.at(0)) + ",\"headers\":[";
  for (size_t i = 1; i < lines.size(); ++i) out += (i > 1 ? "," : "") + json_quote(lines[i]);
  return out + "]";
}

struct bad_site {
  temp_folder root;
  std::string file = random_bytes(kFileSize, 7);
  fixture_server server;
  bad_site() {
    write_file(root.path() + "/v/a/x.bin", file);
    server = start_bad_server("file", 0, root.path());
  }
  std::string url(const std::string& path) const { return url_of(server, path); }
  std::vector<std::string> log() const { return read_lines(server.log); }
};

void expect_units(const std::vector<recording_sink::unit>& units, const std::string& file,
                  uint64_t from, uint64_t length) {
  size_t expected = size_t((std::min<uint64_t>(from + length, file.size()) - from + kUnit - 1) / kUnit);
  ASSERT_EQ(units.size(), expected);
  for (size_t i = 0; i < units.size(); ++i) {
    uint64_t offset = from + i * kUnit;
    EXPECT_EQ(units[i].offset, offset);
    EXPECT_EQ(units[i].release, i + 1 == units.size()) << i;
    size_t n = size_t(std::min<uint64_t>(kUnit, file.size() - offset));
    EXPECT_EQ(std::memcmp(units[i].bytes.data(), file.data() + offset, n), 0) << "unit " << i;
  }
}

TEST(HttpDownloader, SendsTheRangeRequestAndKeepsTheConnectionInStep) {
  patient_receives patient;
  bad_site site;
  recording_sink sink;
  http_downloader source;
  source.set_source(site.url("/v/a/x.bin"), int64_t(kFileSize));
  source.set_sink(&sink);

  ASSERT_TRUE(source.start(131072, 0, 262144, 1));
  EXPECT_FALSE(source.start(0, 0, kUnit, 1));  // busy
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  expect_units(sink.units(), site.file, 131072, 262144);
  EXPECT_TRUE(sink.resets().empty());
  auto lines = site.log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(logged_form("GET /v/a/x.bin HTTP/1.1\r\nRange:bytes=131072-393216\r\n"
                                       "Accept: */*\r\nUser-Agent: orvo p2p\r\nHost: 127.0.0.1\r\n"
                                       "Connection: Keep-Alive\r\n\r\n"),
                             0),
            0u)
      << lines[0];

  // The byte at 393216 (the range's end is inclusive) went nowhere: the next run on the same
  // connection starts right.
  sink.clear();
  ASSERT_TRUE(source.start(393216, 0, kUnit, 2));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  expect_units(sink.units(), site.file, 393216, kUnit);
  // The last run reaches the end of the file: its partial unit goes with release.
  sink.clear();
  ASSERT_TRUE(source.start(524288, 0, kUnit, 3));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  expect_units(sink.units(), site.file, 524288, kUnit);
  lines = site.log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"Range:bytes=393216-524288\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"Range:bytes=524288-655360\""), std::string::npos);
  EXPECT_EQ(json_field(lines[0], "conn"), json_field(lines[1], "conn"));
  EXPECT_EQ(json_field(lines[0], "conn"), json_field(lines[2], "conn"));
}

// An answer that does not put its bytes at the run's offset writes nothing: the segment goes back
// (reset_segment) and the source takes no run for a second.
TEST(HttpDownloader, AnswersThatDoNotFitTheRunAreRefused) {
  patient_receives patient;
  bad_site site;
  log_capture log;
  const char* modes[] = {"notfound", "foreign", "range200", "emptyloc", "bighead"};
  std::vector<std::unique_ptr<recording_sink>> sinks;
  std::vector<std::unique_ptr<http_downloader>> sources;
  for (const char* mode : modes) {
    sinks.push_back(std::make_unique<recording_sink>());
    sources.push_back(std::make_unique<http_downloader>());
    sources.back()->set_source(site.url("/" + std::string(mode) + "/v/a/x.bin"), int64_t(kFileSize));
    sources.back()->set_sink(sinks.back().get());
    ASSERT_TRUE(sources.back()->start(131072, 0, 262144, 1)) << mode;
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    ASSERT_TRUE(wait_until([&] { return !sources[i]->running(); })) << modes[i];
    EXPECT_TRUE(sinks[i]->units().empty()) << modes[i];
    EXPECT_EQ(sinks[i]->resets(), (std::vector<uint64_t>{131072})) << modes[i];
    EXPECT_FALSE(sources[i]->start(131072, 0, 262144, 2)) << modes[i];
  }
  EXPECT_TRUE(log.contains("answer 404 to the range from 131072"));
  EXPECT_TRUE(log.contains("answer 206 to the range from 131072"));
  EXPECT_TRUE(log.contains("answer 200 to the range from 131072"));
  EXPECT_TRUE(log.contains("302 without a location"));
  EXPECT_TRUE(log.contains("no end of the answer head within 65536 bytes"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_TRUE(sources[i]->start(131072, 0, 262144, 3)) << modes[i];
    sources[i]->stop();
  }
}

// A 200 is the file from its start: taken for a run at 0, and the connection is not reused.
TEST(HttpDownloader, AWholeFileAnswerServesARunFromZero) {
  patient_receives patient;
  bad_site site;
  recording_sink sink;
  http_downloader source;
  source.set_source(site.url("/range200/v/a/x.bin"), int64_t(kFileSize));
  source.set_sink(&sink);
  ASSERT_TRUE(source.start(0, 0, 262144, 1));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  expect_units(sink.units(), site.file, 0, 262144);
  EXPECT_TRUE(sink.resets().empty());
  sink.clear();
  ASSERT_TRUE(source.start(0, 0, kUnit, 2));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  expect_units(sink.units(), site.file, 0, kUnit);
  auto lines = site.log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(json_field(lines[0], "conn"), json_field(lines[1], "conn"));
}

// A server that fails a run once: the run is given back, and a second later the source fetches it
// whole. A head in two pieces is no failure.
TEST(HttpDownloader, ARunThatBreaksIsGivenBackAndTheRetryDeliversEveryByte) {
  patient_receives patient;
  bad_site site;
  const struct {
    const char* mode;
    bool first_fails;
  } cases[] = {{"midreset", true}, {"eof", true}, {"splithead", false}};
  std::vector<std::unique_ptr<recording_sink>> sinks;
  std::vector<std::unique_ptr<http_downloader>> sources;
  // Every run's end, failed or not, is told, so that the next run need not wait for a pass.
  std::vector<std::shared_ptr<std::atomic<bool>>> ended;
  for (const auto& c : cases) {
    sinks.push_back(std::make_unique<recording_sink>());
    sources.push_back(std::make_unique<http_downloader>());
    ended.push_back(std::make_shared<std::atomic<bool>>(false));
    sources.back()->set_run_end_flag(ended.back());
    sources.back()->set_source(site.url("/" + std::string(c.mode) + "/v/a/x.bin"),
                               int64_t(kFileSize));
    sources.back()->set_sink(sinks.back().get());
    ASSERT_TRUE(sources.back()->start(131072, 0, 262144, 1));
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    ASSERT_TRUE(wait_until([&] { return !sources[i]->running(); })) << cases[i].mode;
    EXPECT_TRUE(wait_until([&] { return ended[i]->exchange(false); })) << cases[i].mode;
    if (cases[i].first_fails) {
      EXPECT_EQ(sinks[i]->resets(), (std::vector<uint64_t>{131072})) << cases[i].mode;
      EXPECT_FALSE(sources[i]->start(131072, 0, 262144, 2)) << cases[i].mode;
    } else {
      EXPECT_TRUE(sinks[i]->resets().empty()) << cases[i].mode;
      expect_units(sinks[i]->units(), site.file, 131072, 262144);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!cases[i].first_fails) continue;
    sinks[i]->clear();
    EXPECT_FALSE(ended[i]->load()) << cases[i].mode;
    ASSERT_TRUE(sources[i]->start(131072, 0, 262144, 3)) << cases[i].mode;
    ASSERT_TRUE(wait_until([&] { return !sources[i]->running(); }));
    EXPECT_TRUE(wait_until([&] { return ended[i]->load(); })) << cases[i].mode;
    expect_units(sinks[i]->units(), site.file, 131072, 262144);
    EXPECT_TRUE(sinks[i]->resets().empty()) << cases[i].mode;
  }
}

// 150 ms without a byte fail a run (the server waits 300 ms before its answer, once).
TEST(HttpDownloader, SilenceFailsARun) {
  bad_site site;
  log_capture log;
  recording_sink sink;
  http_downloader source;
  source.set_source(site.url("/slowfirst/v/a/x.bin"), int64_t(kFileSize));
  source.set_sink(&sink);
  ASSERT_TRUE(source.start(131072, 0, 262144, 1));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  EXPECT_EQ(sink.resets(), (std::vector<uint64_t>{131072}));
  EXPECT_TRUE(sink.units().empty());
  EXPECT_TRUE(log.contains("no answer from 127.0.0.1"));
}

// A 302 replaces the address: the same Range goes to the new one, and so does every later run.
TEST(HttpDownloader, ARedirectIsFollowedAndKept) {
  patient_receives patient;
  bad_site site;
  recording_sink sink;
  http_downloader source;
  const std::string port = std::to_string(site.server.port);
  source.set_source(site.url("/to/" + port + "/v/a/x.bin"), int64_t(kFileSize));
  source.set_sink(&sink);
  ASSERT_TRUE(source.start(131072, 0, kUnit, 1));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  expect_units(sink.units(), site.file, 131072, kUnit);
  EXPECT_EQ(source.address(), "http://127.0.0.1:" + port + "/v/a/x.bin");
  ASSERT_TRUE(source.start(262144, 0, kUnit, 2));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  auto lines = site.log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json_field(lines[0], "request"), "GET /to/" + port + "/v/a/x.bin HTTP/1.1");
  EXPECT_EQ(json_field(lines[1], "request"), "GET /v/a/x.bin HTTP/1.1");
  EXPECT_NE(lines[1].find("\"Range:bytes=131072-262144\""), std::string::npos);
  EXPECT_EQ(json_field(lines[2], "request"), "GET /v/a/x.bin HTTP/1.1");
}

// nginx closes a kept-alive connection after its second request: the next run reconnects at once
// instead of failing.
TEST(HttpDownloader, AConnectionTheServerClosedIsReplacedWithoutAFailure) {
  patient_receives patient;
  nginx_server nginx;
  std::string file = random_bytes(kFileSize, 9);
  write_file(nginx.root.path() + "/v/a/x.bin", file);
  recording_sink sink;
  http_downloader source;
  source.set_source(nginx.url("/v/a/x.bin", "127.0.0.3"), int64_t(kFileSize));
  source.set_sink(&sink);
  for (uint32_t run = 0; run < 4; ++run) {
    sink.clear();
    ASSERT_TRUE(source.start(run * kUnit, 0, kUnit, run)) << run;
    ASSERT_TRUE(wait_until([&] { return !source.running(); }));
    expect_units(sink.units(), file, run * kUnit, kUnit);
    EXPECT_TRUE(sink.resets().empty()) << run;
  }
  EXPECT_EQ(nginx.count("127.0.0.3 \"GET /v/a/x.bin HTTP/1.1\" 206", 4), 4);
}

// stop ends a run at once; a stopped run has not failed, so the source starts again right away.
TEST(HttpDownloader, StopEndsTheRunWithoutAFailure) {
  patient_receives patient;
  bad_site site;
  recording_sink sink;
  http_downloader source;
  source.set_source(site.url("/slowfirst/v/a/x.bin"), int64_t(kFileSize));
  source.set_sink(&sink);
  ASSERT_TRUE(source.start(0, 0, kUnit, 1));
  ASSERT_TRUE(wait_until([&] { return !site.log().empty(); }));
  auto before = std::chrono::steady_clock::now();
  source.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_FALSE(source.running());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the server's late answer
  EXPECT_TRUE(sink.units().empty());
  EXPECT_TRUE(sink.resets().empty());
  ASSERT_TRUE(source.start(0, 0, kUnit, 2));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  expect_units(sink.units(), site.file, 0, kUnit);
}

TEST(HttpDownloader, TheSpeedFollowsTheBytesReceived) {
  patient_receives patient;
  bad_site site;
  recording_sink sink;
  http_downloader source;
  source.set_source(site.url("/v/a/x.bin"), int64_t(kFileSize));
  source.set_sink(&sink);
  ASSERT_TRUE(source.start(0, 0, 4 * kUnit, 1));
  ASSERT_TRUE(wait_until([&] { return !source.running(); }));
  source.tick(1000);
  // 4 units and the head and a byte in the last second: a quarter of it in KB/s.
  EXPECT_GT(source.speed(), 0.25f * 4 * 128);
  EXPECT_LT(source.speed(), 0.25f * 4 * 128 + 1);
  source.tick(2500);  // nothing in the last second: a quarter less
  EXPECT_LT(source.speed(), 0.25f * 4 * 128);
}

}  // namespace
}  // namespace core_testing
