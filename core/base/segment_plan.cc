#include "base/segment_plan.h"

namespace {

uint64_t round_up(uint64_t v) { return (v + kSegmentQuantum - 1) / kSegmentQuantum * kSegmentQuantum; }

}  // namespace

std::optional<segment_layout> segment_plan(uint64_t length, uint32_t sources) {
  if (length == 0) return std::nullopt;
  if (sources == 0) sources = 1;
  uint64_t q = length / (uint64_t(kMaxSegments) * sources);
  uint64_t size = q == 0 ? kSegmentQuantum : round_up(q);
  uint64_t count = (length + size - 1) / size;
  // The rounded-down quotient can leave a 65th segment of a few bytes (and several sources make
  // far more): the done state of a video is one 64-bit word, so grow the segment until 64 hold it.
  if (count > kMaxSegments) {
    size = round_up((length + kMaxSegments - 1) / kMaxSegments);
    count = (length + size - 1) / size;
  }
  if (size > UINT32_MAX) return std::nullopt;
  return segment_layout{uint32_t(count), uint32_t(size)};
}
