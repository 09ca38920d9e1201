#pragma once
// Builds segment files for tests: blocks with RTMP-style headers, the header table and the
// checksum of bytes 0-7, plus edits of single table fields. Written field by field, independently
// of the service's own reading code.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/coding.h"

namespace livepeer::testing {

// A block: chunk stream id, 24-bit time delta, payload length, type, stream id 1, the payload.
inline std::string block_of(uint8_t type, uint32_t time_delta, const std::string& payload,
                            uint8_t chunk_stream = 5) {
  std::string b;
  b.push_back(char(chunk_stream & 0x3F));
  orvo::PutFixed24BE(b, time_delta);
  orvo::PutFixed24BE(b, uint32_t(payload.size()));
  b.push_back(char(type));
  orvo::PutFixed32LE(b, 1);
  return b + payload;
}

// A block of `payload` bytes counting up from `fill`, on chunk stream 5.
inline std::string make_block(uint32_t payload, uint8_t fill = 0x5a, uint8_t type = 9,
                              uint32_t time_delta = 40) {
  std::string p;
  for (uint32_t i = 0; i < payload; ++i) p.push_back(char(uint8_t(fill + i)));
  return block_of(type, time_delta, p);
}

inline uint32_t word_at(const std::string& s, size_t at) {
  return orvo::DecodeFixed32LE(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
inline void put_word(std::string& s, size_t at, uint32_t v) {
  orvo::EncodeFixed32LE(reinterpret_cast<uint8_t*>(&s[at]), v);
}

// Writes bytes 0-7: the word sum of bytes 8 .. end, the tail length and the tail bytes.
inline void seal(uint8_t* file, size_t size) {
  const size_t m = size - 8;
  uint32_t sum = 0;
  for (size_t i = 0; i < m / 4; ++i) sum += orvo::DecodeFixed32LE(file + 8 + i * 4);
  orvo::EncodeFixed32LE(file, sum);
  file[4] = uint8_t(m % 4);
  for (size_t i = 0; i < 3; ++i) file[5 + i] = i < m % 4 ? file[size - m % 4 + i] : 0;
}
inline void seal(std::string& s) { seal(reinterpret_cast<uint8_t*>(&s[0]), s.size()); }
inline void seal(std::vector<uint8_t>& file) { seal(file.data(), file.size()); }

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

// The same files as byte vectors, from blocks described by their fields.
struct block {
  uint8_t type = 9;
  uint32_t delta = 0;  // ms since the previous message
  std::string payload;
  uint8_t chunk_stream = 5;
};

inline std::vector<uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> block_bytes(const block& b) {
  return to_bytes(block_of(b.type, b.delta, b.payload, b.chunk_stream));
}

// Each raw block is placed as given (it may be malformed on purpose).
inline std::vector<uint8_t> segment_of_raw(const std::vector<std::vector<uint8_t>>& blocks,
                                           int64_t base_frame = 0) {
  std::vector<std::string> raw;
  for (const auto& b : blocks) raw.emplace_back(b.begin(), b.end());
  return to_bytes(make_segment(base_frame, raw));
}

inline std::vector<uint8_t> segment_of(const std::vector<block>& blocks, int64_t base_frame = 0) {
  std::vector<std::string> raw;
  for (const block& b : blocks) raw.push_back(block_of(b.type, b.delta, b.payload, b.chunk_stream));
  return to_bytes(make_segment(base_frame, raw));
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

}  // namespace livepeer::testing
