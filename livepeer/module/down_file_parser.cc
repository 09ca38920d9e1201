/*
 * Parses a segment file's header table and uses it to map byte ranges onto block boundaries.
 * set_header must succeed first: it checks the table against the file size, copies the header into
 * header_ and rebuilds table_ over that copy. locate rounds a wanted range out to whole blocks,
 * check_blocks shortens a received range to the blocks that arrived intact, and verify checks that
 * a finished range is already aligned, starts with the stored header when at offset 0 and that
 * each block announces its table size.
 */
#include "module/down_file_parser.h"

#include <climits>
#include <cstring>

#include "net/config_session.h"
#include "shared/coding.h"

namespace livepeer {

namespace {

constexpr char kFileSizeError[] = "file size error";

// The payload length a block announces in bytes 4-6, plus its own header.
int64_t announced_size(const uint8_t* block) {
  return int64_t(orvo::DecodeFixed24BE(block + 4)) + kSegmentBlockHeader;
}

}  // namespace

C_down_file_parser::C_down_file_parser(const std::string& parameter_text) {
  config_.parse(uint32_t(parameter_text.size()), parameter_text.c_str());
  if (const C_config_session* s = config_.get_section("source_info"))
    block_time_ = s->get_int("block_time", 20);
}

int32_t C_down_file_parser::set_header(const uint8_t* data, uint32_t length, int64_t file_size) {
  if (length < kSegmentFixedHeader) return 0;
  // The entry count is a little-endian 32-bit value at offset 20; with n = 10 the file must be at
  // least (10 + 4) * 8 = 112 bytes, and a negative count is bad.
  const int32_t n = int32_t(orvo::DecodeFixed32LE(data + 20));
  segment_table t;
  table_status st = table_status::bad;
  // A table longer than the whole file never completes: it describes another size.
  if (n >= 0 && (int64_t(n) + 4) * 8 <= file_size) st = read_segment_table(data, length, &t);
  if (st == table_status::more) return 0;
  // Range lengths are 32-bit, so a larger file cannot be cut either.
  if (st == table_status::bad || t.total != file_size || t.total > INT32_MAX) {
    error_ = kFileSizeError;
    return -1;
  }
  header_.assign(data, data + t.header_length);
  // Reading again from the copy ties table_ to header_ rather than to the caller's buffer.
  read_segment_table(header_.data(), header_.size(), &table_);
  return table_.header_length;
}

bool C_down_file_parser::locate(const file_range& wanted, file_range* out) const {
  if (!has_header() || wanted.offset < 0) return false;
  const segment_table& t = table_;
  // Example: with block starts 100, 300 and 600 at indexes 1 to 3 and n = 3, wanted {150, 200}
  // skips index 1 (100 < 150), starts at 300, needs 150 + 200 - 300 = 50 bytes and ends at 600,
  // giving {300, 300, 2}; an offset past the last block start fails.
  if (wanted.offset != 0) {
    if (t.n < 2) return false;
    int32_t i = 1;
    while (i < t.n && t.block_start(i) < wanted.offset) ++i;
    if (i >= t.n) return false;
    const int64_t start = t.block_start(i);
    const int64_t goal = wanted.offset + wanted.length - start;
    int64_t end = start;
    for (int32_t j = i; end - start < goal && j < t.n;) end = t.block_start(++j);
    *out = {start, int32_t(end - start), i};
    return true;
  }
  // From the file start, with block 1 at 100 and block 2 at 300, a length of 250 grows to {0, 300,
  // 0}; a table with fewer than two entries, or a length of at least the total, takes the whole
  // file.
  if (t.n > 1 && wanted.length < t.total) {
    int64_t end = t.block_start(1);
    for (int32_t j = 1; end < wanted.length && j < t.n;) end = t.block_start(++j);
    *out = {0, int32_t(end), 0};
  } else {
    *out = {0, int32_t(t.total), 0};
  }
  return true;
}

bool C_down_file_parser::locate_all(file_range* out) const {
  if (!has_header()) return false;
  return locate({0, int32_t(table_.total), 0}, out);
}

bool C_down_file_parser::check_blocks(const file_range& range, const uint8_t* data,
                                      uint32_t length, file_range* out) const {
  file_range x;
  if (!locate(range, &x) || x.length == 0) return false;
  const segment_table& t = table_;
  if (int64_t(length) < int64_t(t.header_length) + kSegmentBlockHeader) return false;
  // A range from the file start counts the header as good, so it still yields the header alone
  // when its first block is broken.
  int64_t count = x.offset == 0 ? t.header_length : 0;
  // Bytes received, measured from the located start: offset 150 with 500 bytes and a start of 300
  // leaves 350.
  const int64_t available = range.offset + int64_t(length) - x.offset;
  for (int32_t i = x.first_index; i < t.n; ++i) {
    const int64_t start = t.block_start(i);
    const int64_t end = t.block_start(i + 1);
    // Only blocks whose bytes are all here are looked at.
    if (end - x.offset > available) break;
    if (end - start < kSegmentBlockHeader) break;
    if (announced_size(data + (start - range.offset)) != end - start) break;
    count = end - x.offset;
    if (count == available) break;
  }
  x.length = int32_t(count);
  *out = x;
  return count != 0;
}

bool C_down_file_parser::verify(const uint8_t* data, uint32_t length,
                                const file_range& range) const {
  if (!has_header()) return false;
  file_range x;
  if (!locate(range, &x) || x.offset != range.offset || x.length != range.length ||
      x.first_index != range.first_index)
    return false;
  if (int64_t(length) != range.length) return false;
  const segment_table& t = table_;
  if (range.first_index == 0 &&
      (length < uint32_t(t.header_length) ||
       std::memcmp(data, header_.data(), size_t(t.header_length)) != 0))
    return false;
  for (int32_t i = range.first_index; i < t.n; ++i) {
    const int64_t at = t.block_start(i) - range.offset;
    const int64_t size = t.block_size(i);
    if (at + kSegmentBlockHeader > int64_t(length) || announced_size(data + at) != size)
      return false;
    if (t.block_start(i + 1) - range.offset >= int64_t(length)) break;
  }
  return true;
}

}  // namespace livepeer
