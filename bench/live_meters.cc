// The download module's byte meters under a steady stream of samples: 60 simulated seconds at
// 1 000, 10 000 and 100 000 samples per second through a 3000 ms rate_meter and a 20000 ms
// window_meter, beside a bare std::deque with the same expiry as the reference. Then one idle
// module step (time server refused, no peers) beside an empty step.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>

#include "module/download_module.h"
#include "platform/clock.h"
#include "module/rate_meter.h"

namespace {

using bench_clock = std::chrono::steady_clock;

class SimClock : public platform::Clock {
 public:
  uint32_t tick_ms() override { return tick; }
  int64_t unix_seconds() override { return 1700000000 + tick / 1000; }
  void sleep_ms(uint32_t ms) override { tick += ms; }
  uint32_t tick = 0x10000;
};

struct sample {
  uint32_t tick;
  uint32_t bytes;
};

// What a meter must do at least: keep the samples of the window and their sum.
class bare_window {
 public:
  explicit bare_window(uint32_t window) : window_(window) {}
  uint32_t add(uint32_t bytes, uint32_t tick) {
    while (!q_.empty() && uint32_t(tick - q_.front().tick) > window_) {
      sum_ -= q_.front().bytes;
      q_.pop_front();
    }
    q_.push_back({tick, bytes});
    sum_ += bytes;
    return sum_;
  }
  size_t size() const { return q_.size(); }

 private:
  uint32_t window_;
  uint32_t sum_ = 0;
  std::deque<sample> q_;
};

template <typename F>
double ns_per_call(uint64_t calls, F&& run) {
  const auto t0 = bench_clock::now();
  run();
  const auto t1 = bench_clock::now();
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / double(calls);
}

class EmptyStep : public livepeer::I_controlBase {
 public:
  bool step() override { return false; }
};

}  // namespace

int main() {
  SimClock sim;
  platform::set_clock(&sim);
  std::printf("%-10s %-14s %10s %12s\n", "samples/s", "meter", "ns/call", "peak held");
  const uint64_t kSeconds = 60;
  for (uint64_t rate : {1000ull, 10000ull, 100000ull}) {
    const uint64_t calls = rate * kSeconds;
    const uint32_t start = sim.tick;
    auto tick_of = [&](uint64_t i) { return uint32_t(start + i * 1000 / rate); };
    volatile uint32_t sink = 0;

    livepeer::rate_meter rm(3000);
    size_t rm_peak = 0;
    const double rm_ns = ns_per_call(calls, [&] {
      for (uint64_t i = 0; i < calls; ++i) {
        rm.add(1316, tick_of(i));
        if (rm.samples() > rm_peak) rm_peak = rm.samples();
      }
    });
    bare_window ref3(3000);
    size_t ref3_peak = 0;
    const double ref3_ns = ns_per_call(calls, [&] {
      for (uint64_t i = 0; i < calls; ++i) {
        sink = ref3.add(1316, tick_of(i));
        if (ref3.size() > ref3_peak) ref3_peak = ref3.size();
      }
    });

    livepeer::window_meter wm(20000);
    size_t wm_peak = 0;
    const double wm_ns = ns_per_call(calls, [&] {
      for (uint64_t i = 0; i < calls; ++i) {
        sim.tick = tick_of(i);
        sink = wm.add(1316);
        if (wm.samples() > wm_peak) wm_peak = wm.samples();
      }
    });
    bare_window ref20(20000);
    size_t ref20_peak = 0;
    const double ref20_ns = ns_per_call(calls, [&] {
      for (uint64_t i = 0; i < calls; ++i) {
        sink = ref20.add(1316, tick_of(i));
        if (ref20.size() > ref20_peak) ref20_peak = ref20.size();
      }
    });
    (void)sink;
    std::printf("%-10llu %-14s %10.1f %12zu\n", (unsigned long long)rate, "rate_meter 3s", rm_ns, rm_peak);
    std::printf("%-10llu %-14s %10.1f %12zu\n", (unsigned long long)rate, "deque 3s", ref3_ns, ref3_peak);
    std::printf("%-10llu %-14s %10.1f %12zu\n", (unsigned long long)rate, "window 20s", wm_ns, wm_peak);
    std::printf("%-10llu %-14s %10.1f %12zu\n", (unsigned long long)rate, "deque 20s", ref20_ns, ref20_peak);
    sim.tick = tick_of(calls);
  }
  platform::set_clock(nullptr);

  // An idle module: its time server (port 9 on loopback) refuses, so it retries every 2 s.
  livepeer::create_params params;
  params.program_id = "bench";
  params.stream_id = "idle";
  params.time_server = "127.0.0.1:9";
  auto module = std::make_unique<livepeer::C_download_module>(params);
  module->start(nullptr);
  EmptyStep empty;
  livepeer::I_controlBase* steps[] = {module.get(), &empty};
  const char* names[] = {"idle module step", "empty step"};
  const uint64_t kSteps = 200000;
  for (int k = 0; k < 2; ++k) {
    const double ns = ns_per_call(kSteps, [&] {
      for (uint64_t i = 0; i < kSteps; ++i) steps[k]->step();
    });
    std::printf("%-24s %10.1f ns/step\n", names[k], ns);
  }
  return 0;
}
