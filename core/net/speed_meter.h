#pragma once
// The rate of one transfer: a ring of 1024 byte-count samples and a smoothed rate in kilobytes per
// second that moves, at most once a second, a quarter of the way towards the bytes of the last
// 1000 ms. Not thread-safe: its owner feeds and reads it from one thread.
#include <cstdint>

class speed_meter {
 public:
  static constexpr uint32_t kSamples = 1024;
  static constexpr uint32_t kWindowMs = 1000;

  struct sample {
    uint8_t used = 0;
    uint32_t bytes = 0;
    uint32_t tick = 0;
  };

  // A sample of `bytes` at `tick` (none for 0 bytes), then an update.
  void push(uint32_t bytes, uint32_t tick) {
    if (bytes != 0) {
      samples_[index_] = sample{1, bytes, tick};
      index_ = (index_ + 1) % kSamples;
      samples_[index_].used = 0;
    }
    update(tick);
  }

  void update(uint32_t tick) {
    if (tick - last_update_ < kWindowMs) return;
    const uint32_t oldest_allowed = tick - kWindowMs;
    uint64_t sum = 0;
    bool any = false;
    uint32_t oldest = 0;
    for (const sample& s : samples_) {
      if (!s.used || s.tick < oldest_allowed) continue;
      sum += s.bytes;
      if (!any || s.tick < oldest) oldest = s.tick;
      any = true;
    }
    if (sum == 0) {
      rate_ = 0.75f * rate_;
    } else {
      // Within the window the span is at most 1000 ms; a longer one only comes from samples taken
      // before the 32-bit tick wrapped.
      const uint32_t span = tick - oldest;
      const double s = span <= kWindowMs ? double(sum) : double(sum) * 1000.0 / double(span);
      rate_ = float(0.25 * s / 1024.0 + 0.75 * double(rate_));
    }
    last_update_ = tick;
  }

  // Kilobytes per second.
  float rate() const { return rate_; }
  uint32_t write_index() const { return index_; }
  const sample& at(uint32_t i) const { return samples_[i % kSamples]; }

 private:
  sample samples_[kSamples];
  uint32_t index_ = 0;
  uint32_t last_update_ = 0;
  float rate_ = 0.0f;
};
