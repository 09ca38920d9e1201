#pragma once
// Builds segment files for tests: a header table, then the blocks with their RTMP-style 12-byte
// headers, and the damage check over bytes 8 to the end. Written field by field, independently of
// the service's own reading code.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/coding.h"

namespace livepeer {
namespace testing_segments {

struct block {
  uint8_t type = 9;
  uint32_t delta = 0;  // ms since the previous message
  std::string payload;
  uint8_t chunk_stream = 5;
};

inline std::vector<uint8_t> block_bytes(const block& b) {
  std::vector<uint8_t> out(12 + b.payload.size());
  out[0] = b.chunk_stream & 0x3F;
  orvo::EncodeFixed24BE(&out[1], b.delta);
  orvo::EncodeFixed24BE(&out[4], uint32_t(b.payload.size()));
  out[7] = b.type;
  orvo::EncodeFixed32LE(&out[8], 1);
  std::copy(b.payload.begin(), b.payload.end(), out.begin() + 12);
  return out;
}

// Recomputes bytes 0-7 from bytes 8 to the end.
inline void seal(std::vector<uint8_t>& file) {
  const size_t m = file.size() - 8;
  uint32_t sum = 0;
  for (size_t at = 8; at + 4 <= file.size(); at += 4) sum += orvo::DecodeFixed32LE(&file[at]);
  orvo::EncodeFixed32LE(&file[0], sum);
  file[4] = uint8_t(m % 4);
  file[5] = file[6] = file[7] = 0;
  for (size_t i = 0; i < m % 4; ++i) file[5 + i] = file[file.size() - m % 4 + i];
}

// Each raw block is placed as given (it may be malformed on purpose).
inline std::vector<uint8_t> segment_of_raw(const std::vector<std::vector<uint8_t>>& blocks,
                                           int64_t base_frame = 0) {
  const size_t n = blocks.size();
  const size_t header = 8 * n + 32;
  std::vector<uint8_t> file(header);
  orvo::EncodeFixed64LE(&file[12], uint64_t(base_frame));
  orvo::EncodeFixed32LE(&file[20], uint32_t(n));
  uint32_t offset = 0;
  for (size_t i = 0; i <= n; ++i) {
    orvo::EncodeFixed32LE(&file[24 + 8 * i], uint32_t(i));
    orvo::EncodeFixed32LE(&file[28 + 8 * i], offset);
    if (i < n) {
      file.insert(file.end(), blocks[i].begin(), blocks[i].end());
      offset += uint32_t(blocks[i].size());
    }
  }
  seal(file);
  return file;
}

inline std::vector<uint8_t> segment_of(const std::vector<block>& blocks, int64_t base_frame = 0) {
  std::vector<std::vector<uint8_t>> raw;
  for (const block& b : blocks) raw.push_back(block_bytes(b));
  return segment_of_raw(raw, base_frame);
}

// The AMF0 body of an onMetaData data message with one numeric property.
inline std::string on_metadata_body() {
  std::string s;
  s += '\x02';
  orvo::PutFixed16BE(s, 10);
  s += "onMetaData";
  s += '\x08';
  orvo::PutFixed32BE(s, 1);
  orvo::PutFixed16BE(s, 8);
  s += "duration";
  s += '\x00';
  uint8_t d[8];
  orvo::EncodeDoubleBE(d, 0.0);
  s.append(reinterpret_cast<char*>(d), 8);
  s += std::string("\x00\x00\x09", 3);
  return s;
}

}  // namespace testing_segments
}  // namespace livepeer
