#pragma once
// Time as the system sees it: a 32-bit millisecond tick that wraps like GetTickCount, Unix
// seconds, and a sleep. All three go through one replaceable clock so that tests can drive time.
#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t tick_ms() = 0;      // monotonic milliseconds, truncated to 32 bits
  virtual int64_t unix_seconds() = 0;  // wall-clock seconds since 1970
  virtual void sleep_ms(uint32_t ms) = 0;
};

// The process-wide clock. `set_clock(nullptr)` restores the system clock. The clock must stay
// alive while it is installed.
void set_clock(Clock* clock);
Clock& clock();

// The system clock itself, whatever is installed (for fakes that delegate).
Clock& system_clock();

inline uint32_t GetTickCount() { return clock().tick_ms(); }
inline int64_t unix_time() { return clock().unix_seconds(); }
inline void Sleep(uint32_t ms) { clock().sleep_ms(ms); }

}  // namespace platform
