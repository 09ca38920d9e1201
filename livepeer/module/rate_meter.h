#pragma once
// Byte-rate meters over the 32-bit millisecond tick (wrap-around arithmetic). Rates are bytes per
// second. Both keep their samples oldest first and drop the ones older than their window.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace livepeer {

struct meter_sample {
  uint32_t tick;
  uint32_t bytes;
};

// Rate over the span the samples actually cover (1000 ms while fewer than two are held). The
// peak only follows spans longer than 100 ms, so two samples close together give a high
// momentary rate without raising it.
class rate_meter {
 public:
  explicit rate_meter(uint32_t window_ms) : window_(window_ms) {}

  // `tick` 0 means now.
  void add(uint32_t bytes, uint32_t tick = 0);
  uint32_t rate(uint32_t tick = 0);

  uint64_t total() const { return total_; }
  uint32_t window_sum() const { return window_sum_; }
  uint32_t peak() const { return peak_; }
  uint32_t window() const { return window_; }
  size_t samples() const { return samples_.size(); }

 private:
  void expire(uint32_t tick);

  uint64_t total_ = 0;
  uint32_t window_sum_ = 0;
  uint32_t peak_ = 0;
  uint32_t window_;
  std::deque<meter_sample> samples_;
};

// Rate over the whole fixed window: the bytes of the last `window` ms divided by its length.
class window_meter {
 public:
  explicit window_meter(uint32_t window_ms) : window_(window_ms) {}

  // Adds a sample at the current tick; answers the rate, which also moves the peak.
  uint32_t add(uint32_t bytes);

  uint64_t total() const { return total_; }
  uint32_t peak() const { return peak_; }
  uint32_t window_sum() const { return window_sum_; }
  uint32_t window() const { return window_; }
  size_t samples() const { return samples_.size(); }

 private:
  uint64_t total_ = 0;
  uint32_t peak_ = 0;
  uint32_t window_sum_ = 0;
  uint32_t window_;
  std::deque<meter_sample> samples_;
};

}  // namespace livepeer
