#pragma once
// The 16-byte resource id of a video. An id whose first 32-bit word is 0 is the empty id: the
// video's id is not known.
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/coding.h"
#include "shared/hex.h"

struct rid {
  uint8_t bytes[16] = {};

  bool empty() const { return (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0; }
  // The first 32-bit word (little-endian): tables keyed by rid match it alone.
  uint32_t word() const { return orvo::DecodeFixed32LE(bytes); }
  // 32 lower-case hexadecimal digits, two per byte in byte order.
  std::string hex() const { return orvo::hex_lower(bytes, 16); }
};
