#pragma once
// 64-bit ids made from the time: (Unix second << 32) + a counter that restarts at 0 whenever the
// second changes, so the ids one owner makes are unique and rise with the clock.
#include <cstdint>

namespace platform {
class Clock;
}

namespace livepeer {

class time_ids {
 public:
  // `clock` is not owned and outlives the source; null: the process clock.
  explicit time_ids(platform::Clock* clock = nullptr);

  uint64_t next();

 private:
  platform::Clock* clock_;
  int64_t second_;
  uint32_t count_ = 0;
};

}  // namespace livepeer
