/*
 * Emulates multimedia timers with one thread per timer. timeSetEvent starts a thread that sleeps
 * on the monotonic clock and calls the callback once or every period, and timeKillEvent stops and
 * joins it. Timers live in a mutex-guarded table keyed by id. timeBeginPeriod and timeEndPeriod
 * only count calls.
 */
#include "platform/mm_timer.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

constexpr int64_t kNsPerMs = 1000000;
// When the callback falls behind by more than a second, the schedule restarts from now instead of
// firing back-to-back to catch up.
constexpr int64_t kReanchorNs = 1000 * kNsPerMs;
// Longest single sleep, so that a kill of a long-period timer is not held up by its period.
constexpr int64_t kMaxSliceNs = 20 * kNsPerMs;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t deadline) {
  timespec ts{time_t(deadline / 1000000000), long(deadline % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

struct mm_timer {
  uint32_t id = 0;
  int64_t period_ns = kNsPerMs;
  bool periodic = true;
  LPTIMECALLBACK callback = nullptr;
  uintptr_t user = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  void run() {
    // The first call comes one period after start, not immediately.
    int64_t next = now_ns() + period_ns;
    while (!stop.load(std::memory_order_acquire)) {
      int64_t now = now_ns();
      if (now < next) {
        // For example, a 500 ms period is slept in 20 ms slices, with stop checked after each
        // slice.
        sleep_until_ns(next - now > kMaxSliceNs ? now + kMaxSliceNs : next);
        continue;
      }
      callback(id, 0, user, 0, 0);
      if (!periodic) break;
      next += period_ns;
      now = now_ns();
      // next advances from the old deadline, so the period does not drift. For example, with a 10
      // ms period, a callback that ends 1.5 s late sets next to now + 10 ms.
      if (now - next > kReanchorNs) next = now + period_ns;
    }
  }
};

std::mutex g_mutex;
// Never destroyed: timers still running at exit must not meet a destroyed table.
auto* g_timers = new std::map<uint32_t, std::shared_ptr<mm_timer>>;
uint32_t g_next_id = 1;
std::atomic<int> g_periods{0};

}  // namespace

uint32_t timeGetDevCaps(TIMECAPS* caps, uint32_t size) {
  if (!caps || size < sizeof(TIMECAPS)) return MMSYSERR_INVALPARAM;
  caps->wPeriodMin = 1;
  caps->wPeriodMax = 1000000;
  return TIMERR_NOERROR;
}

uint32_t timeBeginPeriod(uint32_t period) {
  if (period == 0) return TIMERR_NOCANDO;
  g_periods.fetch_add(1);
  return TIMERR_NOERROR;
}

uint32_t timeEndPeriod(uint32_t period) {
  if (period == 0) return TIMERR_NOCANDO;
  g_periods.fetch_sub(1);
  return TIMERR_NOERROR;
}

uint32_t timeSetEvent(uint32_t delay, uint32_t /*resolution*/, LPTIMECALLBACK callback,
                      uintptr_t user, uint32_t flags) {
  // Returns id 0, which no timer is ever given, when there is no callback or the delay is zero.
  if (!callback || delay == 0) return 0;
  auto t = std::make_shared<mm_timer>();
  t->period_ns = int64_t(delay) * kNsPerMs;
  t->periodic = (flags & TIME_PERIODIC) != 0;
  t->callback = callback;
  t->user = user;
  std::lock_guard<std::mutex> lock(g_mutex);
  t->id = g_next_id++;
  // Skips 0 on wraparound, because 0 means failure.
  if (g_next_id == 0) g_next_id = 1;
  try {
    // The thread gets a raw pointer. The table's shared_ptr, and later the one timeKillEvent holds
    // until the join, keep the timer alive.
    t->thread = std::thread([raw = t.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return 0;
  }
  g_timers->emplace(t->id, t);
  return t->id;
}

uint32_t timeKillEvent(uint32_t id) {
  std::shared_ptr<mm_timer> t;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_timers->find(id);
    if (it == g_timers->end()) return MMSYSERR_INVALPARAM;
    // A timer cannot be killed from its own callback: joining its own thread would deadlock, so
    // the call is refused.
    if (it->second->thread.get_id() == std::this_thread::get_id()) return MMSYSERR_INVALPARAM;
    t = it->second;
    // Erased under the lock but joined outside it, so a callback that takes g_mutex can still
    // finish.
    g_timers->erase(it);
  }
  t->stop.store(true, std::memory_order_release);
  if (t->thread.joinable()) t->thread.join();
  return TIMERR_NOERROR;
}

bool on_timer_thread(uint32_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_timers->find(id);
  return it != g_timers->end() && it->second->thread.get_id() == std::this_thread::get_id();
}

}  // namespace platform
