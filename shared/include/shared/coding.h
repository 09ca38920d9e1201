/*
 * Writes and reads unsigned integers in little- or big-endian order by shifting single bytes, so
 * the results never depend on the host's own byte order. The Encode forms write into a raw buffer
 * and the Decode forms read from one. The Put forms encode into a small local array and append it
 * to a std::string. The float and double forms reuse the integer forms on the value's bit pattern.
 */
#pragma once
// The one place where byte order is written: every wire and file format encodes and decodes its
// fields through these helpers, never by copying a struct.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvo {

inline void EncodeFixed16LE(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
// Byte i takes bits 8i to 8i+7, least significant first: 0x11223344 is written 44 33 22 11. The
// caller must give room for the full width, because nothing is checked.
inline void EncodeFixed32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void EncodeFixed64LE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void EncodeFixed16BE(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
// Only the low 24 bits of v are written: 0x12345678 gives 34 56 78.
inline void EncodeFixed24BE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v);
}
inline void EncodeFixed32BE(uint8_t* p, uint32_t v) {
  // Most significant byte first: 0x11223344 is written 11 22 33 44.
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
}
inline void EncodeFixed64BE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * (7 - i)));
}

// The bytes are promoted to int before the shift, and the cast keeps the low 16 bits.
inline uint16_t DecodeFixed16LE(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t DecodeFixed32LE(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t DecodeFixed64LE(const uint8_t* p) {
  // Built from two 32-bit halves; the half at p is the low one.
  return uint64_t(DecodeFixed32LE(p)) | (uint64_t(DecodeFixed32LE(p + 4)) << 32);
}
inline uint16_t DecodeFixed16BE(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t DecodeFixed24BE(const uint8_t* p) {
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
}
inline uint32_t DecodeFixed32BE(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t DecodeFixed64BE(const uint8_t* p) {
  return (uint64_t(DecodeFixed32BE(p)) << 32) | uint64_t(DecodeFixed32BE(p + 4));
}

// IEEE-754 single and double, little-endian bit patterns.
inline void EncodeFloatLE(uint8_t* p, float f) { uint32_t u; std::memcpy(&u, &f, 4); EncodeFixed32LE(p, u); }
// memcpy moves the bit pattern between float and integer without breaking aliasing rules.
inline float DecodeFloatLE(const uint8_t* p) { uint32_t u = DecodeFixed32LE(p); float f; std::memcpy(&f, &u, 4); return f; }
// The double forms go through the big-endian 64-bit helpers, unlike the float forms, which are
// little-endian.
inline void EncodeDoubleBE(uint8_t* p, double d) { uint64_t u; std::memcpy(&u, &d, 8); EncodeFixed64BE(p, u); }
inline double DecodeDoubleBE(const uint8_t* p) { uint64_t u = DecodeFixed64BE(p); double d; std::memcpy(&d, &u, 8); return d; }

// Appending forms, for building messages in a std::string.
inline void PutFixed16LE(std::string& s, uint16_t v) { uint8_t b[2]; EncodeFixed16LE(b, v); s.append(reinterpret_cast<char*>(b), 2); }
// Each Put form appends exactly its width in bytes: 4 here, 8 for 64 bits, 3 for 24 bits.
inline void PutFixed32LE(std::string& s, uint32_t v) { uint8_t b[4]; EncodeFixed32LE(b, v); s.append(reinterpret_cast<char*>(b), 4); }
inline void PutFixed64LE(std::string& s, uint64_t v) { uint8_t b[8]; EncodeFixed64LE(b, v); s.append(reinterpret_cast<char*>(b), 8); }
inline void PutFixed16BE(std::string& s, uint16_t v) { uint8_t b[2]; EncodeFixed16BE(b, v); s.append(reinterpret_cast<char*>(b), 2); }
inline void PutFixed24BE(std::string& s, uint32_t v) { uint8_t b[3]; EncodeFixed24BE(b, v); s.append(reinterpret_cast<char*>(b), 3); }
inline void PutFixed32BE(std::string& s, uint32_t v) { uint8_t b[4]; EncodeFixed32BE(b, v); s.append(reinterpret_cast<char*>(b), 4); }

}  // namespace orvo
