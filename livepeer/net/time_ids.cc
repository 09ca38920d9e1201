/*
 * Builds each id from the clock's current second and a counter that restarts whenever that second
 * differs from the last call's.
 */
#include "net/time_ids.h"

#include "platform/clock.h"

namespace livepeer {

time_ids::time_ids(platform::Clock* clock)
    : clock_(clock), second_(clock ? clock->unix_seconds() : platform::unix_time()) {}

uint64_t time_ids::next() {
  const int64_t now = clock_ ? clock_->unix_seconds() : platform::unix_time();
  if (now != second_) {
    second_ = now;
    count_ = 0;
  }
  // The third call within second 5 returns (5 << 32) | 2.
  return uint64_t(uint32_t(second_)) << 32 | count_++;
}

}  // namespace livepeer
