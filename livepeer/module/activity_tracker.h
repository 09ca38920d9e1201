#pragma once
// Download activity of one class of transfers (HTTP tasks, requests to peers). It holds samples
// exactly while at least one transfer of its class is active; the first sample of a run marks
// where its span starts and carries no bytes.
#include <cstdint>
#include <deque>

#include "module/rate_meter.h"

namespace livepeer {

class activity_tracker {
 public:
  void start();
  void add(uint32_t bytes);
  void end();
  // Keeps at least two samples, drops older ones while the span exceeds `window` ms, then zeroes
  // the bytes of the oldest survivor.
  void trim(uint32_t window);
  // Bytes per second over the span of the samples (200 ms when there is none). Computed in 64
  // bits and held at the u32 maximum, so a busy window never wraps.
  uint32_t rate() const;

  bool active() const { return !samples_.empty(); }
  uint32_t active_count() const { return active_count_; }
  const std::deque<meter_sample>& samples() const { return samples_; }

 private:
  std::deque<meter_sample> samples_;
  uint32_t active_count_ = 0;
};

}  // namespace livepeer
