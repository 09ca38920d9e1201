#pragma once
// The one log sink. Two channels: what the original wrote to standard output (printf) and what it
// wrote to the debugger output (OutputDebugString). Tests capture both to check exact texts.
#include <cstdarg>
#include <functional>
#include <string_view>

namespace platform {

enum class LogChannel { Stdout, Debug };

using LogSink = std::function<void(LogChannel, std::string_view)>;

// Replaces the sink for the whole process; an empty function restores the default
// (Stdout -> stdout, Debug -> stderr).
void set_log_sink(LogSink sink);

void log_write(LogChannel channel, std::string_view text);
void out_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_vprintf(LogChannel channel, const char* fmt, va_list ap);

}  // namespace platform
