/*
 * Measures byte throughput on the wrapping 32-bit millisecond tick: each add appends a sample and
 * raises a running window sum, which drop_old lowers as samples age out. A rate is that sum times
 * 1000 divided by a span in milliseconds.
 */
#include "module/rate_meter.h"

#include "platform/clock.h"

namespace livepeer {
namespace {

uint32_t clamp_u32(int64_t v) {
  if (v < 0) return 0;
  return v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

void drop_old(std::deque<meter_sample>& samples, uint32_t& sum, uint32_t window, uint32_t tick) {
  // Unsigned subtraction keeps ages right across a tick wrap; a sample exactly `window` ms old
  // stays.
  while (!samples.empty() && uint32_t(tick - samples.front().tick) > window) {
    sum -= samples.front().bytes;
    samples.pop_front();
  }
}

}  // namespace

void rate_meter::expire(uint32_t tick) { drop_old(samples_, window_sum_, window_, tick); }

void rate_meter::add(uint32_t bytes, uint32_t tick) {
  if (tick == 0) tick = platform::GetTickCount();
  expire(tick);
  samples_.push_back({tick, bytes});
  total_ += bytes;
  window_sum_ += bytes;
  // Called only to move the peak; the rate itself is dropped.
  rate(tick);
}

uint32_t rate_meter::rate(uint32_t tick) {
  if (tick == 0) tick = platform::GetTickCount();
  expire(tick);
  uint32_t span = 1000;
  if (samples_.size() >= 2) {
    span = tick - samples_.front().tick;
    if (span == 0) span = 1000;
  }
  // E.g. 5000 bytes held over a 500 ms span give 10000 bytes/s.
  const uint32_t r = clamp_u32(int64_t(window_sum_) * 1000 / int64_t(span));
  if (span > 100 && r > peak_) peak_ = r;
  return r;
}

uint32_t window_meter::add(uint32_t bytes) {
  const uint32_t now = platform::GetTickCount();
  drop_old(samples_, window_sum_, window_, now);
  samples_.push_back({now, bytes});
  total_ += bytes;
  window_sum_ += bytes;
  const uint32_t r = clamp_u32(int64_t(window_sum_) * 1000 / int64_t(window_ ? window_ : 1));
  if (r > peak_) peak_ = r;
  return r;
}

}  // namespace livepeer
