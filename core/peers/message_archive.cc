/*
 * Implements the two-way codec: a writer copies caller values into its buffer and a reader copies
 * buffer bytes into caller values, both through archive_bytes, which checks room with fits and
 * moves the position only after a successful copy. Each typed primitive encodes into a local byte
 * array before the copy when writing and decodes from it after the copy when reading.
 */
#include "peers/message_archive.h"

#include <cstring>

#include "shared/coding.h"

message_archive message_archive::writer(uint8_t* buffer, int capacity, int position) {
  return message_archive(kWrite, buffer, nullptr, capacity, position);
}

message_archive message_archive::reader(const uint8_t* data, int length, int position) {
  return message_archive(kRead, nullptr, data, length, position);
}

bool message_archive::fits(int n) const {
  if (mode_ == kWrite && !out_) return false;
  if (mode_ == kRead && !in_) return false;
  if (mode_ != kWrite && mode_ != kRead) return false;
  // Compares n with the room left rather than position_ + n with capacity_, so a huge n cannot
  // overflow the sum; e.g. capacity 10, position 8: n 2 fits, n 3 does not.
  return n >= 0 && position_ >= 0 && position_ <= capacity_ && n <= capacity_ - position_;
}

bool message_archive::archive_bytes(uint8_t* bytes, int n) {
  if (!bytes || !fits(n)) return false;
  if (mode_ == kWrite)
    std::memcpy(out_ + position_, bytes, size_t(n));
  else
    std::memcpy(bytes, in_ + position_, size_t(n));
  position_ += n;
  return true;
}

bool message_archive::archive_u8(uint8_t& value) { return archive_bytes(&value, 1); }

bool message_archive::archive_u16(uint16_t& value) {
  uint8_t b[2];
  if (mode_ == kWrite) orvo::EncodeFixed16LE(b, value);
  // Decoding runs only after a successful copy, so a failed read leaves value as it was.
  if (!archive_bytes(b, 2)) return false;
  if (mode_ == kRead) value = orvo::DecodeFixed16LE(b);
  return true;
}

bool message_archive::archive_u32(uint32_t& value) {
  uint8_t b[4];
  if (mode_ == kWrite) orvo::EncodeFixed32LE(b, value);
  if (!archive_bytes(b, 4)) return false;
  if (mode_ == kRead) value = orvo::DecodeFixed32LE(b);
  return true;
}

bool message_archive::archive_u64(uint64_t& value) {
  uint8_t b[8];
  if (mode_ == kWrite) orvo::EncodeFixed64LE(b, value);
  if (!archive_bytes(b, 8)) return false;
  if (mode_ == kRead) value = orvo::DecodeFixed64LE(b);
  return true;
}

bool message_archive::archive_f32(float& value) {
  uint8_t b[4];
  if (mode_ == kWrite) orvo::EncodeFloatLE(b, value);
  if (!archive_bytes(b, 4)) return false;
  if (mode_ == kRead) value = orvo::DecodeFloatLE(b);
  return true;
}

bool message_archive::archive_bool(bool& value) {
  uint8_t b = value ? 1 : 0;
  if (!archive_u8(b)) return false;
  if (mode_ == kRead) value = b == 1;
  return true;
}
