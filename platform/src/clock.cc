/*
 * Keeps one swappable clock for the whole process. set_clock installs a replacement, passing null
 * brings back the built-in SystemClock, and system_clock() always reaches the built-in one.
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform {
namespace {

class SystemClock : public Clock {
 public:
  uint32_t tick_ms() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    // Keeps only the low 32 bits, so ticks wrap every 2^32 ms, which is about 49.7 days.
    return uint32_t(ms);
  }
  int64_t unix_seconds() override { return int64_t(::time(nullptr)); }
  void sleep_ms(uint32_t ms) override {
    timespec req{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // nanosleep writes the unslept remainder back into req, so each retry after a signal sleeps
    // only for the time that is left.
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
  }
};

SystemClock g_system;
std::atomic<Clock*> g_clock{&g_system};

}  // namespace

void set_clock(Clock* c) { g_clock.store(c ? c : &g_system); }
Clock& clock() { return *g_clock.load(); }
Clock& system_clock() { return g_system; }

}  // namespace platform
