#pragma once
// The one place where hexadecimal text is read and written. The forms on char buffers allocate
// nothing and take no lock, so the crash handler may use them as well.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvo {

// The value of one digit of either case; -1 for any other character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte, high half first, into out[0, 2 * len); no terminating zero.
inline void hex_encode(const uint8_t* data, size_t len, char* out, const char* digits) {
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
}
inline void hex_upper(const uint8_t* data, size_t len, char* out) {
  hex_encode(data, len, out, "0123456789ABCDEF");
}
inline void hex_lower(const uint8_t* data, size_t len, char* out) {
  hex_encode(data, len, out, "0123456789abcdef");
}
inline std::string hex_upper(const uint8_t* data, size_t len) {
  std::string out(2 * len, '0');
  hex_upper(data, len, out.data());
  return out;
}
inline std::string hex_lower(const uint8_t* data, size_t len) {
  std::string out(2 * len, '0');
  hex_lower(data, len, out.data());
  return out;
}

// Decodes text[0, length) of either case into length / 2 bytes at out. False for an odd length
// or a non-digit; out may then hold the bytes before the bad pair.
inline bool decode_hex(const char* text, size_t length, uint8_t* out) {
  if (length % 2 != 0) return false;
  for (size_t i = 0; i < length; i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = uint8_t(hi << 4 | lo);
  }
  return true;
}

}  // namespace orvo
