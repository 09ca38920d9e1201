#pragma once
// The process's memory map (/proc/self/maps) read and searched without allocation, so that a
// signal handler can use it: the text goes into a caller's buffer, every search walks that text.
#include <cstddef>
#include <cstdint>

namespace platform::maps {

// Reads /proc/self/maps into `buffer` (open/read/close only); the bytes read, cut at `size`.
size_t read_self(char* buffer, size_t size);

struct mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  bool writable = false;
  const char* path = nullptr;  // inside the text; not terminated
  size_t path_length = 0;
  unsigned index = 0;  // 1-based among the mappings of the same file, in map order
};

// The mapping of a file (a path starting with "/") that holds `address`.
bool find_module(const char* text, size_t length, uint64_t address, mapping& out);
// True when one writable mapping holds [first, first + count).
bool writable(const char* text, size_t length, uint64_t first, uint64_t count);

}  // namespace platform::maps
