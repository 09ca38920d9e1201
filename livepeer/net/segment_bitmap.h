#pragma once
// Which blocks of a segment are present: a bit count, the number of set bits and
// (bit count + 7) / 8 bytes. Block i is bit i % 8 of byte i / 8, least significant bit first. The
// same layout is kept by segment storage and travels between peers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace livepeer {

struct segment_bitmap {
  int32_t bit_count = 0;
  int32_t set_count = 0;
  std::vector<uint8_t> bytes;

  bool complete() const { return bit_count != 0 && set_count == bit_count; }

  static size_t bytes_for(int32_t bits) { return bits > 0 ? (size_t(bits) + 7) / 8 : 0; }

  // `bits` bits, all clear; a count of 0 or less gives an empty bitmap.
  void reset(int32_t bits) {
    bit_count = bits > 0 ? bits : 0;
    set_count = 0;
    bytes.assign(bytes_for(bit_count), 0);
  }
  // False outside [0, bit_count).
  bool test(int32_t i) const {
    return i >= 0 && i < bit_count && (bytes[size_t(i) / 8] >> (i % 8)) & 1;
  }
  // Sets bit i when it lies inside; true when it was newly set (and so counted).
  bool set(int32_t i) {
    if (i < 0 || i >= bit_count || test(i)) return false;
    bytes[size_t(i) / 8] |= uint8_t(1u << (i % 8));
    ++set_count;
    return true;
  }
};

}  // namespace livepeer
