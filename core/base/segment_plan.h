#pragma once
// How a video of a given length is cut into segments: at most 64, each a multiple of 2 MiB (the
// last one shorter). Shared by the download job and the cache files.
#include <cstdint>
#include <optional>

struct segment_layout {
  uint32_t count;
  uint32_t size;
};

constexpr uint32_t kSegmentQuantum = 2097152;
constexpr uint32_t kMaxSegments = 64;

// The layout for `length` bytes shared among `sources` HTTP sources (0 counts as 1). Nothing for a
// length of 0, or when a segment would not fit 32 bits.
std::optional<segment_layout> segment_plan(uint64_t length, uint32_t sources);
