#pragma once
// A clock whose Unix seconds the test sets; ticks and sleeps go to the system clock.
#include <atomic>
#include <cstdint>

#include "platform/clock.h"

class FakeClock : public platform::Clock {
 public:
  explicit FakeClock(int64_t now = 1700000000) : now_(now) { platform::set_clock(this); }
  ~FakeClock() override { platform::set_clock(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void set(int64_t now) { now_ = now; }
  void advance(int64_t seconds) { now_ += seconds; }

  uint32_t tick_ms() override { return platform::system_clock().tick_ms(); }
  int64_t unix_seconds() override { return now_; }
  void sleep_ms(uint32_t ms) override { platform::system_clock().sleep_ms(ms); }

 private:
  std::atomic<int64_t> now_;
};
