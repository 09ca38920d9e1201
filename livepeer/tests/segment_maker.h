#pragma once
// Builds segment files for tests: blocks with RTMP-style headers, the header table and the
// checksum of bytes 0-7, plus edits of single table fields.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/coding.h"

namespace livepeer::testing {

// A block of `payload` bytes of `fill`: csid 5, 24-bit time delta, length, type, stream id 1.
inline std::string make_block(uint32_t payload, uint8_t fill = 0x5a, uint8_t type = 9,
                              uint32_t time_delta = 40) {
  std::string b;
  b.push_back(char(5));
  orvo::PutFixed24BE(b, time_delta);
  orvo::PutFixed24BE(b, payload);
  b.push_back(char(type));
  orvo::PutFixed32LE(b, 1);
  for (uint32_t i = 0; i < payload; ++i) b.push_back(char(uint8_t(fill + i)));
  return b;
}

inline uint32_t word_at(const std::string& s, size_t at) {
  return orvo::DecodeFixed32LE(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
inline void put_word(std::string& s, size_t at, uint32_t v) {
  orvo::EncodeFixed32LE(reinterpret_cast<uint8_t*>(&s[at]), v);
}

// Writes bytes 0-7: the word sum of bytes 8 .. end, the tail length and the tail bytes.
inline void seal(std::string& s) {
  const size_t m = s.size() - 8;
  uint32_t sum = 0;
  for (size_t i = 0; i < m / 4; ++i) sum += word_at(s, 8 + i * 4);
  put_word(s, 0, sum);
  s[4] = char(m % 4);
  for (size_t i = 0; i < 3; ++i) s[5 + i] = i < m % 4 ? s[s.size() - m % 4 + i] : 0;
}

// A sealed segment; delta(i) = deltas[i] when given, else i.
inline std::string make_segment(int64_t base, const std::vector<std::string>& blocks,
                                const std::vector<uint32_t>& deltas = {}) {
  std::string s(8, '\0');
  orvo::PutFixed32LE(s, 0);
  orvo::PutFixed64LE(s, uint64_t(base));
  orvo::PutFixed32LE(s, uint32_t(blocks.size()));
  uint32_t offset = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    orvo::PutFixed32LE(s, i < deltas.size() ? deltas[i] : uint32_t(i));
    orvo::PutFixed32LE(s, offset);
    offset += uint32_t(blocks[i].size());
  }
  orvo::PutFixed32LE(s, 0);
  orvo::PutFixed32LE(s, offset);
  for (const auto& b : blocks) s += b;
  seal(s);
  return s;
}

// Segments of blocks with the given payload sizes.
inline std::string make_segment_of(int64_t base, const std::vector<uint32_t>& payloads) {
  std::vector<std::string> blocks;
  for (size_t i = 0; i < payloads.size(); ++i)
    blocks.push_back(make_block(payloads[i], uint8_t(0x10 * (i + 1))));
  return make_segment(base, blocks);
}

inline size_t header_length_of(const std::string& s) { return size_t(word_at(s, 20)) * 8 + 32; }
inline void set_n(std::string& s, int32_t n) { put_word(s, 20, uint32_t(n)); }
inline void set_offset(std::string& s, int32_t i, int32_t o) { put_word(s, 28 + 8 * size_t(i), uint32_t(o)); }
inline int32_t offset_of(const std::string& s, int32_t i) { return int32_t(word_at(s, 28 + 8 * size_t(i))); }

inline const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace livepeer::testing
