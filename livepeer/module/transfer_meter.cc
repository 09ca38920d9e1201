#include "module/transfer_meter.h"

#include "platform/clock.h"

namespace livepeer {

uint32_t transfer_meter::rate() {
  const uint32_t now = platform::GetTickCount();
  for (auto it = records_.begin(); it != records_.end();) {
    if (!it->second.in_flight() && uint32_t(now - it->second.end) >= window_)
      it = records_.erase(it);
    else
      ++it;
  }

  uint64_t sum = 0;
  uint32_t b = window_, d = 0;
  bool any = false;
  for (const auto& [id, e] : records_) {
    if (e.in_flight()) continue;
    any = true;
    const uint32_t age = now - e.start;
    const uint32_t since_end = now - e.end;
    const uint64_t bytes = e.bytes > 0 ? uint64_t(e.bytes) : 0;
    if (age > window_) {
      // Started before the window: only the share that falls inside it counts. A survivor of
      // the expiry ended inside the window, so end - start > 0.
      const uint32_t length = e.end - e.start;
      if (length != 0) sum += bytes * uint64_t(window_ - since_end) / length;
      d = window_;
    } else {
      sum += bytes;
      if (age > d) d = age;
    }
    if (since_end < b) b = since_end;
  }
  if (!any) return 0;

  const uint32_t span = d > b ? d - b : 1;
  const uint64_t r64 = sum * 1000 / span;
  const uint32_t r = r64 > UINT32_MAX ? UINT32_MAX : uint32_t(r64);
  if (r > peak_) peak_ = r;
  return r;
}

}  // namespace livepeer
