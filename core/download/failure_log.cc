/*
 * Formats failure lines and keeps, under one mutex, each kind's last write tick and held repeat
 * count. report() writes a kind's first failure at once and later ones at most once per kRepeatMs,
 * with their count. released() writes one summary line, only after some failure and only once.
 */
#include "download/failure_log.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/log.h"

std::string failure_text(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  // The length is measured on a copy of the argument list, because a vsnprintf consumes the list
  // it reads. A format error gives n < 0 and so an empty string.
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  // The size() + 1 covers the terminating zero that vsnprintf writes into the string's own
  // terminator slot.
  if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, ap);
  va_end(ap);
  return text;
}

void failure_log::set_subject(const std::string& subject) {
  std::lock_guard<std::mutex> lock(mutex_);
  subject_ = subject;
}

void failure_log::report(const std::string& kind, const std::string& text) {
  const uint32_t now = platform::GetTickCount();
  std::lock_guard<std::mutex> lock(mutex_);
  ++failures_;
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) {
    kinds_[kind].last_written = now;
    platform::debug_printf("%s", text.c_str());
    return;
  }
  kind_state& state = found->second;
  ++state.held;
  // The unsigned subtraction keeps the age right when the tick counter wraps.
  if (uint32_t(now - state.last_written) < kRepeatMs) return;
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  platform::debug_printf("%s (%u times since its last line)\n", line.c_str(), state.held);
  state.held = 0;
  state.last_written = now;
}

void failure_log::released() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_ || failures_ == 0) return;
  released_ = true;
  platform::debug_printf("core: %s released after %u failed requests\n", subject_.c_str(),
                         failures_);
}

uint32_t failure_log::failures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}
