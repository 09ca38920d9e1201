/*
 * Keeps the tick-stamped byte samples of one transfer class and turns them into a rate. start and
 * end count overlapping transfers: the first start opens a run with a zero-byte sample and the
 * last end discards it, while add appends samples and trim ages them out.
 */
#include "module/activity_tracker.h"

#include "platform/clock.h"

namespace livepeer {

void activity_tracker::start() {
  if (active_count_ == 0) {
    samples_.clear();
    samples_.push_back({platform::GetTickCount(), 0});
  }
  ++active_count_;
}

void activity_tracker::add(uint32_t bytes) { samples_.push_back({platform::GetTickCount(), bytes}); }

void activity_tracker::end() {
  // An end without a start must not wrap the count and keep the samples for good.
  if (active_count_ > 0) --active_count_;
  if (active_count_ == 0) samples_.clear();
}

void activity_tracker::trim(uint32_t window) {
  if (samples_.empty()) return;
  while (samples_.size() > 2 && uint32_t(samples_.back().tick - samples_.front().tick) > window)
    samples_.pop_front();
  samples_.front().bytes = 0;
}

uint32_t activity_tracker::rate() const {
  uint32_t span = 200;
  if (!samples_.empty()) {
    span = samples_.back().tick - samples_.front().tick;
    if (span == 0) span = 200;
  }
  uint64_t sum = 0;
  for (const meter_sample& s : samples_) sum += s.bytes;
  // Example: samples of 0, 3000 and 1000 bytes spanning 500 ms give 4000 * 1000 / 500 = 8000 bytes
  // per second.
  const uint64_t r = sum * 1000 / span;
  return r > UINT32_MAX ? UINT32_MAX : uint32_t(r);
}

}  // namespace livepeer
