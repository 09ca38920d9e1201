#pragma once
// The peer protocol's binary codec: one archive walks a buffer either writing fields into it or
// reading them out of it, so one record function serves both directions. Integers and floats are
// little-endian on the wire; addresses and ports are network-order values as the socket layer
// gives them, written as little-endian 32-bit words (their bytes as they lie in memory here).
//
// A primitive that does not fit between the position and the capacity fails and moves nothing.
// The archive does not own its buffer.
#include <cstdint>

class message_archive {
 public:
  enum mode_type : int { kNone = 0, kWrite = 1, kRead = 2 };

  // Writes into buffer[position, capacity).
  static message_archive writer(uint8_t* buffer, int capacity, int position);
  // Reads from data[position, length).
  static message_archive reader(const uint8_t* data, int length, int position);

  bool archive_u8(uint8_t& value);
  bool archive_u16(uint16_t& value);
  bool archive_u32(uint32_t& value);
  bool archive_u64(uint64_t& value);
  // IEEE single precision, its bit pattern as a u32.
  bool archive_f32(float& value);
  // One byte: 1 or 0 written; true exactly when the byte read is 1.
  bool archive_bool(bool& value);
  bool archive_bytes(uint8_t* bytes, int n);
  bool archive_id(uint8_t (&id)[16]) { return archive_bytes(id, 16); }

  int mode() const { return mode_; }
  bool writing() const { return mode_ == kWrite; }
  int position() const { return position_; }
  int capacity() const { return capacity_; }

 private:
  message_archive(int mode, uint8_t* out, const uint8_t* in, int capacity, int position)
      : mode_(mode), out_(out), in_(in), capacity_(capacity), position_(position) {}
  // Whether n more bytes fit; false also for a null buffer or no mode.
  bool fits(int n) const;

  int mode_;
  uint8_t* out_;
  const uint8_t* in_;
  int capacity_;
  int position_;
};
