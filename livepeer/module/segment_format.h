#pragma once
// The segment file: the unit of a live stream, as the HTTP source servers write it, segment
// storage keeps it and the RTMP service plays it. All integers little-endian except the 24-bit
// fields inside a block.
//
//   0-3    u32 sum of the whole little-endian words of bytes 8 .. end
//   4      (file size - 8) mod 4
//   5-7    that many last bytes of the file
//   8-11   not interpreted
//   12-19  base frame (i64)
//   20-23  n, the block count (i32)
//   24 ..  n + 1 entries {frame delta u32, data offset i32}; entry n holds only the data length
//   8n+32  the blocks, block i at [8n + 32 + offset(i), 8n + 32 + offset(i + 1))
//
// A block: basic header byte (chunk stream id in its low 6 bits), 24-bit BE time delta, 24-bit
// BE payload length L, message type, 4 bytes of message stream id, then L payload bytes. A
// well-formed block is exactly L + 12 bytes.
#include <cstddef>
#include <cstdint>

namespace livepeer {

constexpr uint32_t kSegmentFixedHeader = 24;   // bytes before the entry table
constexpr uint32_t kSegmentBlockHeader = 12;

// A view of the header table of a segment image. Valid while the bytes it was read from live.
struct segment_table {
  int32_t n = 0;
  int64_t base_frame = 0;
  int32_t header_length = 0;  // 8n + 32
  int64_t total = 0;          // header_length + offset(n)
  const uint8_t* entries = nullptr;

  // 0 <= i <= n.
  uint32_t delta(int32_t i) const;
  int32_t offset(int32_t i) const;
  // Frame of block i (the delta added as an unsigned 32-bit number).
  int64_t frame(int32_t i) const { return int64_t(uint64_t(base_frame) + delta(i)); }
  // File position of block i; block_start(n) is the end of the file.
  int64_t block_start(int32_t i) const { return int64_t(header_length) + offset(i); }
  int32_t block_size(int32_t i) const { return offset(i + 1) - offset(i); }
};

enum class table_status {
  more,  // fewer bytes than the table needs
  bad,   // a table no copy may trust: n < 0, or offsets that are negative or decrease
  ok,
};

// Reads the table at the start of `data`. `ok` guarantees 0 <= offset(0) <= ... <= offset(n),
// so every block lies inside [header_length, total).
table_status read_segment_table(const uint8_t* data, size_t length, segment_table* out);

// The whole-segment check of a complete file: its table, its size and its checksum. Callers
// run it before they store or play a file that arrived whole.
bool check_segment(const uint8_t* data, size_t length);

}  // namespace livepeer
