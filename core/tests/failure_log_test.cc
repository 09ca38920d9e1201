// How a video's failing requests reach the log, and how often they are made, over a clock the
// test drives.
#include "download/failure_log.h"

#include <gtest/gtest.h>

#include <atomic>

#include "job_harness.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "servers.h"

namespace core_testing {
namespace {

// Milliseconds move only when the test sets them or the code under test sleeps.
class driven_clock : public platform::Clock {
 public:
  explicit driven_clock(uint32_t start) : now_(start) { platform::set_clock(this); }
  ~driven_clock() override { platform::set_clock(nullptr); }
  void set(uint32_t t) { now_ = t; }
  uint32_t tick_ms() override { return now_.load(); }
  int64_t unix_seconds() override { return platform::system_clock().unix_seconds(); }
  void sleep_ms(uint32_t ms) override { now_ += ms; }

 private:
  std::atomic<uint32_t> now_;
};

TEST(FailureLog, EachKindOnceThenAtMostOnceAMinuteWithItsCount) {
  driven_clock clock(0xFFFF0000u);  // the minute runs across the tick's wrap
  log_capture log;
  {
    failure_log failures("http://o/v/a.flv");
    const uint32_t t0 = 0xFFFF0000u;
    struct step {
      uint32_t at;  // ms after t0
      const char* kind;
      const char* text;
    } steps[] = {
        {0, "connect", "refused"},        {1000, "connect", "refused"},
        {30000, "HEAD 404", "not found"}, {59999, "connect", "refused"},
        {60000, "connect", "refused"},    {61000, "connect", "refused"},
        {90000, "HEAD 404", "not found"},
    };
    for (const step& s : steps) {
      clock.set(t0 + s.at);
      failures.report(s.kind, s.text);
    }
    EXPECT_EQ(log.matching("refused"),
              (std::vector<std::string>{"refused", "refused (3 times since its last line)\n"}));
    EXPECT_EQ(log.matching("not found"),
              (std::vector<std::string>{"not found", "not found (1 times since its last line)\n"}));
    EXPECT_EQ(failures.failures(), 7u);
    failures.released();
    failures.released();
  }
  EXPECT_EQ(
      log.matching("released"),
      (std::vector<std::string>{"core: http://o/v/a.flv released after 7 failed requests\n"}));
  // A video without failures leaves no line.
  failure_log quiet("http://o/v/b.flv");
  quiet.released();
  EXPECT_EQ(log.count("http://o/v/b.flv"), 0);
}

// A video whose HEAD fails is asked again once a second until the 300 s limit: 301 requests. Each
// kind of failure is one line, then one a minute; the release says how many failed.
TEST(FailureLog, AFailingHeadIsAskedOnceASecondAndLoggedOnceAMinute) {
  fixture_server bad = start_bad_server();
  job_harness h;
  const struct {
    const char* name;
    std::string url;
    const char* line;
  } cases[] = {
      {"403", url_of(bad, "/denied/clip.flv"), "answered 403 without a length"},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/clip.flv",
       "ERROR 1: http download initial, analyze_url, connect,request fail:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture log;
    {
      driven_clock clock(1000);
      auto job = h.make_job(std::string(c.name) + ".flv");
      job->start_download(c.url, nullptr);
      EXPECT_EQ(job->file_length(), 0u);
      EXPECT_EQ(h.record(std::string(c.name) + ".flv"), nullptr);
      EXPECT_EQ(job->failures().failures(), 301u);
    }
    // At 0 s, then with the count at 60, 120, 180, 240 and 300 s.
    EXPECT_EQ(log.count(c.line), 6);
    EXPECT_EQ(log.count("(60 times since its last line)"), 5);
    EXPECT_EQ(log.count(" released after 301 failed requests"), 1);
  }
  EXPECT_EQ(count_lines(bad.log, "\"HEAD /denied/clip.flv HTTP/1.1\""), 301);
}

}  // namespace
}  // namespace core_testing
