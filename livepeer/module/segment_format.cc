/*
 * Parses the header table of a segment image and validates whole files. read_segment_table asks
 * for more bytes until the table is present, rejects a negative count or decreasing offsets, and
 * derives the file size from the last offset. check_segment then requires that size to match the
 * length and verifies the word sum and the copy of the trailing bytes.
 */
#include "module/segment_format.h"

#include <climits>
#include <cstring>

#include "shared/coding.h"

namespace livepeer {

uint32_t segment_table::delta(int32_t i) const {
  return orvo::DecodeFixed32LE(entries + size_t(i) * 8);
}

int32_t segment_table::offset(int32_t i) const {
  return int32_t(orvo::DecodeFixed32LE(entries + size_t(i) * 8 + 4));
}

table_status read_segment_table(const uint8_t* data, size_t length, segment_table* out) {
  if (length < kSegmentFixedHeader) return table_status::more;
  const int32_t n = int32_t(orvo::DecodeFixed32LE(data + 20));
  if (n < 0) return table_status::bad;
  // The table up to and including offset(n), at byte 28 + 8n.
  const int64_t need = (int64_t(n) + 4) * 8;
  // Such a table counts as incomplete while fewer than INT32_MAX bytes are held, and as bad after
  // that.
  if (need > INT32_MAX) return length < size_t(INT32_MAX) ? table_status::more : table_status::bad;
  if (length < size_t(need)) return table_status::more;

  segment_table t;
  t.n = n;
  t.base_frame = int64_t(orvo::DecodeFixed64LE(data + 12));
  t.header_length = int32_t(need);
  t.entries = data + kSegmentFixedHeader;
  int32_t last = 0;
  // `last` starts at 0, so this also rejects a negative offset(0).
  for (int32_t i = 0; i <= n; ++i) {
    const int32_t o = t.offset(i);
    if (o < last) return table_status::bad;
    last = o;
  }
  t.total = int64_t(t.header_length) + last;
  *out = t;
  return table_status::ok;
}

bool check_segment(const uint8_t* data, size_t length) {
  segment_table t;
  if (read_segment_table(data, length, &t) != table_status::ok) return false;
  if (t.total != int64_t(length)) return false;

  // length equals total, which is at least 32, so this cannot underflow. E.g. length 103: m is 95,
  // 23 words are summed, tail is 3, so byte 4 must be 3 and bytes 5-7 must equal the last 3 bytes.
  const size_t m = length - 8;
  const size_t words = m / 4;
  uint32_t sum = 0;
  for (size_t i = 0; i < words; ++i) sum += orvo::DecodeFixed32LE(data + 8 + i * 4);
  if (sum != orvo::DecodeFixed32LE(data)) return false;
  const size_t tail = m % 4;
  if (data[4] != tail) return false;
  return std::memcmp(data + 5, data + length - tail, tail) == 0;
}

}  // namespace livepeer
