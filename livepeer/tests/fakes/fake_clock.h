#pragma once
// A clock that moves only when the test says so. Installed for the process while it lives.
#include <cstdint>

#include "platform/clock.h"

namespace livepeer::fakes {

class FakeClock : public platform::Clock {
 public:
  explicit FakeClock(uint32_t tick = 1000, int64_t unix = 1700000000) : tick_(tick), unix_(unix) {
    platform::set_clock(this);
  }
  ~FakeClock() override { platform::set_clock(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint32_t tick_ms() override { return tick_; }
  int64_t unix_seconds() override { return unix_; }
  void sleep_ms(uint32_t ms) override { advance(ms); }

  void set(uint32_t tick) { tick_ = tick; }
  void advance(uint32_t ms) {
    tick_ += ms;
    unix_ += ms / 1000;
  }
  void set_unix(int64_t unix) { unix_ = unix; }
  uint32_t now() const { return tick_; }

 private:
  uint32_t tick_;
  int64_t unix_;
};

}  // namespace livepeer::fakes
