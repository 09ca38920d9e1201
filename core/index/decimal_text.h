#pragma once
// The index server's answers carry their numbers as decimal text; every reader takes them alike.
#include <cstddef>
#include <cstdint>
#include <string>

// The decimal digits at `at` (none: 0), saturating at 64 bits.
inline uint64_t decimal_at(const std::string& text, size_t at) {
  uint64_t v = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    uint64_t d = uint64_t(text[at] - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}
