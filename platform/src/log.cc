/*
 * Routes all text output through one replaceable sink. set_log_sink installs it under a mutex,
 * log_write uses it or falls back to stdout and stderr, and the printf helpers format into a
 * string before calling log_write.
 */
#include "platform/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex g_mutex;
LogSink g_sink;

void default_write(LogChannel channel, std::string_view text) {
  // Every channel other than Stdout, Debug included, goes to stderr.
  FILE* f = channel == LogChannel::Stdout ? stdout : stderr;
  fwrite(text.data(), 1, text.size(), f);
  // A debugger shows each debug string as a line of its own; most carry no line end.
  if (channel == LogChannel::Debug && (text.empty() || text.back() != '\n')) fputc('\n', f);
  fflush(f);
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

void log_write(LogChannel channel, std::string_view text) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied out under the lock and called after the lock is released, so a sink may log or
    // replace itself without deadlocking.
    sink = g_sink;
  }
  if (sink)
    sink(channel, text);
  else
    default_write(channel, text);
}

void log_vprintf(LogChannel channel, const char* fmt, va_list ap) {
  char small[1024];
  va_list copy;
  // vsnprintf consumes its va_list, so the first attempt uses a copy and the second pass can still
  // read ap.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // n excludes the terminator. For example, 1023 fits the 1024-byte buffer, while 1024 takes the
  // heap path.
  if (size_t(n) < sizeof small) {
    log_write(channel, std::string_view(small, size_t(n)));
    return;
  }
  // The extra byte holds the terminator that vsnprintf writes; it is trimmed off afterwards.
  std::string big(size_t(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(size_t(n));
  log_write(channel, big);
}

void out_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(LogChannel::Stdout, fmt, ap);
  va_end(ap);
}

void debug_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(LogChannel::Debug, fmt, ap);
  va_end(ap);
}

}  // namespace platform
