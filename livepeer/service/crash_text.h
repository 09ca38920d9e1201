#pragma once
// The crash report's text: the exception, the registers and the call stack of the faulting thread.
// Built inside a signal handler: no allocation, only the caller's buffers.
#include <cstddef>
#include <cstdint>

#include "platform/exception_filter.h"

namespace livepeer {

// Each piece (one formatted line or group of lines) is cut at 1023 characters, a module path at
// 260.
constexpr size_t kCrashPiece = 1024;
constexpr size_t kCrashPath = 260;

// The name of an exception code ("ACCESS_VIOLATION"); "" for codes without one.
const char* exception_name(uint32_t code);

// Reads one 8-byte word of the faulting process's memory.
using crash_memory_reader = bool (*)(uint64_t address, uint64_t& value, void* context);

struct crash_inputs {
  const platform::exception_record* record;
  const char* maps;  // the text of /proc/self/maps (modules, writable ranges)
  size_t maps_length;
  crash_memory_reader read;
  void* read_context;
  int64_t local_seconds;  // the local time of the crash, seconds since 1970
};

// Writes the crash text into `out` (NUL-terminated) and answers its length. The call stack
// follows the frame-pointer chain from the record's RBP: code address at [FP+8], the next frame at
// [FP]; it stops at a frame pointer that is not a multiple of 8, not above the one before, or
// whose 16 bytes are not in a writable mapping, and when `out` is full.
size_t format_crash_text(const crash_inputs& in, char* out, size_t size);

}  // namespace livepeer
