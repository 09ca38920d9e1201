#pragma once
// The multimedia timer: a periodic callback on a thread of its own, paced by absolute 1-ms
// deadlines (clock_nanosleep with TIMER_ABSTIME) so that a late wake-up runs the missed callbacks
// back to back instead of stretching the period. After a stall of more than one second the
// deadlines are re-anchored to the present rather than replayed.
#include <cstdint>

namespace platform {

constexpr uint32_t TIMERR_NOERROR = 0;
constexpr uint32_t MMSYSERR_INVALPARAM = 11;
constexpr uint32_t TIMERR_NOCANDO = 97;

constexpr uint32_t TIME_ONESHOT = 0x0000;
constexpr uint32_t TIME_PERIODIC = 0x0001;
constexpr uint32_t TIME_KILL_SYNCHRONOUS = 0x0100;

struct TIMECAPS {
  uint32_t wPeriodMin;
  uint32_t wPeriodMax;
};

// (timer id, message (always 0), user value, 0, 0)
using LPTIMECALLBACK = void (*)(uint32_t id, uint32_t msg, uintptr_t user, uintptr_t dw1,
                                uintptr_t dw2);

uint32_t timeGetDevCaps(TIMECAPS* caps, uint32_t size);
// Accepted and counted only: Linux timers need no global resolution change.
uint32_t timeBeginPeriod(uint32_t period);
uint32_t timeEndPeriod(uint32_t period);

// Starts a timer whose first callback comes `delay` ms from now and then (TIME_PERIODIC) every
// `delay` ms. The resolution is ignored. Returns the timer id (never 0, never reused), or 0.
uint32_t timeSetEvent(uint32_t delay, uint32_t resolution, LPTIMECALLBACK callback, uintptr_t user,
                      uint32_t flags);

// Stops the timer and waits for a running callback to return (always synchronous), so no callback
// runs once this returns. Called from the timer's own callback it cannot wait: it then changes
// nothing and answers MMSYSERR_INVALPARAM. An unknown id answers MMSYSERR_INVALPARAM too.
uint32_t timeKillEvent(uint32_t id);

// True when the calling thread is the thread of timer `id`.
bool on_timer_thread(uint32_t id);

}  // namespace platform
