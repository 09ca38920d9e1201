/*
 * Tests Windows-style multimedia timers. It covers the caps and period calls, a periodic timer
 * that stops once killed and refuses a second kill, ids that are not reused, bad arguments, a
 * one-shot that fires once, and a kill from a timer's own callback that is refused. A counter
 * travels as user data; the callback counts calls, records the id and can try one self-kill.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/mm_timer.h"

namespace {

struct counter {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> id_seen{0};
  // 12345 is a sentinel, so an unchanged value shows that no kill was tried.
  std::atomic<uint32_t> kill_result{12345};
  std::atomic<bool> kill_from_inside{false};
};

void count_callback(uint32_t id, uint32_t msg, uintptr_t user, uintptr_t, uintptr_t) {
  auto* c = reinterpret_cast<counter*>(user);
  EXPECT_EQ(msg, 0u);
  c->id_seen = id;
  // exchange(false) lets only the first callback try the kill.
  if (c->kill_from_inside.exchange(false)) c->kill_result = platform::timeKillEvent(id);
  c->calls.fetch_add(1);
}

// Polls every millisecond, up to 5000 times, which is about five seconds.
bool wait_for(const std::atomic<int>& value, int at_least) {
  for (int i = 0; i < 5000 && value.load() < at_least; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return value.load() >= at_least;
}

TEST(MmTimer, CapsAndPeriods) {
  platform::TIMECAPS caps{};
  EXPECT_EQ(platform::timeGetDevCaps(&caps, sizeof caps), platform::TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  EXPECT_GE(caps.wPeriodMax, caps.wPeriodMin);
  EXPECT_EQ(platform::timeGetDevCaps(nullptr, sizeof caps), platform::MMSYSERR_INVALPARAM);
  EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
  EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
  // A period of 0 is refused.
  EXPECT_EQ(platform::timeBeginPeriod(0), platform::TIMERR_NOCANDO);
}

TEST(MmTimer, PeriodicRunsUntilKilledAndNeverAfter) {
  counter c;
  uint32_t id = platform::timeSetEvent(1, 1, count_callback, reinterpret_cast<uintptr_t>(&c),
                                       platform::TIME_PERIODIC | platform::TIME_KILL_SYNCHRONOUS);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(wait_for(c.calls, 20));
  EXPECT_EQ(c.id_seen.load(), id);
  // The test thread is never the timer's thread.
  EXPECT_FALSE(platform::on_timer_thread(id));
  EXPECT_EQ(platform::timeKillEvent(id), platform::TIMERR_NOERROR);
  int after = c.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // After a synchronous kill returns, no callback arrives in the next 30 ms.
  EXPECT_EQ(c.calls.load(), after);
  // A killed id is gone, so a second kill is an invalid parameter.
  EXPECT_EQ(platform::timeKillEvent(id), platform::MMSYSERR_INVALPARAM);
}

TEST(MmTimer, IdsAreNotReusedAndBadArgumentsFail) {
  counter c;
  uint32_t a = platform::timeSetEvent(1, 1, count_callback, reinterpret_cast<uintptr_t>(&c),
                                      platform::TIME_PERIODIC);
  ASSERT_NE(a, 0u);
  ASSERT_EQ(platform::timeKillEvent(a), platform::TIMERR_NOERROR);
  uint32_t b = platform::timeSetEvent(1, 1, count_callback, reinterpret_cast<uintptr_t>(&c),
                                      platform::TIME_PERIODIC);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(platform::timeKillEvent(b), platform::TIMERR_NOERROR);
  // A null callback or a zero delay yields id 0, and 0 is never a valid id to kill.
  EXPECT_EQ(platform::timeSetEvent(1, 1, nullptr, 0, platform::TIME_PERIODIC), 0u);
  EXPECT_EQ(platform::timeSetEvent(0, 1, count_callback, 0, platform::TIME_PERIODIC), 0u);
  EXPECT_EQ(platform::timeKillEvent(0), platform::MMSYSERR_INVALPARAM);
}

TEST(MmTimer, OneShotFiresOnce) {
  counter c;
  uint32_t id = platform::timeSetEvent(2, 1, count_callback, reinterpret_cast<uintptr_t>(&c),
                                       platform::TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(wait_for(c.calls, 1));
  // 20 ms more gives a second firing time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.calls.load(), 1);
  // The one-shot's id can still be killed after it has fired.
  EXPECT_EQ(platform::timeKillEvent(id), platform::TIMERR_NOERROR);
}

// A kill from the timer's own callback cannot wait for itself: it is refused and the timer goes on.
TEST(MmTimer, KillFromOwnCallbackIsRefused) {
  counter c;
  c.kill_from_inside = true;
  uint32_t id = platform::timeSetEvent(1, 1, count_callback, reinterpret_cast<uintptr_t>(&c),
                                       platform::TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(wait_for(c.calls, 5));
  // Reaching five calls shows that the timer went on after its refused self-kill.
  EXPECT_EQ(c.kill_result.load(), platform::MMSYSERR_INVALPARAM);
  EXPECT_EQ(platform::timeKillEvent(id), platform::TIMERR_NOERROR);
}

}  // namespace
