// Segment files from HTTP servers: the whole-segment check and the download parser on any bytes.
// The first 8 input bytes choose the ranges to locate, check and verify; the rest is the file,
// answered with its own length as the file size (or a size taken from the plan).
#include <cstdint>
#include <cstdlib>
#include <algorithm>

#include "module/down_file_parser.h"
#include "module/segment_format.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t* plan = data;
  const uint8_t* file = data + 8;
  const size_t len = size - 8;
  const bool whole = livepeer::check_segment(file, len);

  livepeer::C_down_file_parser p("");
  const int64_t file_size = (plan[0] & 1) ? int64_t(len) : int64_t(plan[1]) * 97;
  const int32_t h = p.set_header(file, uint32_t(len), file_size);
  check(h >= -1);
  check((h > 0) == p.has_header());
  if (h < 0) check(p.error_text() == "file size error");
  if (whole && file_size == int64_t(len)) check(h > 0 && p.total_size() == file_size);
  if (h <= 0) return 0;
  const int64_t total = p.total_size();
  check(total == file_size && h <= total);

  livepeer::file_range all;
  check(p.locate_all(&all) && all.offset == 0 && all.length == total);
  for (int k = 0; k < 4; ++k) {
    const int64_t o = (k == 0) ? 0 : int64_t(plan[2 * k]) * total / 256;
    const int32_t l = int32_t(int64_t(plan[2 * k + 1]) * total / 128);
    livepeer::file_range r;
    if (!p.locate({o, l, 0}, &r)) continue;
    // Located ranges start at the file start or at a block start, and end inside the file.
    check(r.offset >= 0 && r.length >= 0 && r.offset + r.length <= total);
    check((r.offset == 0) == (r.first_index == 0));
    if (r.offset != 0) check(r.offset >= o);
    if (r.offset >= int64_t(len)) continue;
    // The bytes that arrived for it: all, or a prefix chosen by the plan.
    const int64_t have_max = std::min<int64_t>(r.length, int64_t(len) - r.offset);
    const int64_t have = (plan[7] & 1) ? have_max : have_max * plan[6] / 255;
    livepeer::file_range kept;
    if (p.check_blocks(r, file + r.offset, uint32_t(have), &kept)) {
      check(kept.offset == r.offset && kept.length > 0 && kept.length <= have);
    }
    if (have == r.length) (void)p.verify(file + r.offset, uint32_t(have), r);
    // Any other bytes of that length are verified without reading past them.
    (void)p.verify(file, uint32_t(std::min<int64_t>(r.length, int64_t(len))), r);
  }
  return 0;
}
