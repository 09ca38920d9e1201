/*
 * Encodes and decodes the messages peers exchange, in little-endian. Each encoder returns a whole
 * frame: a 5-byte head (a 0 byte, then the total length as u32) followed by a payload whose first
 * byte is the message type. Each decoder takes just the payload and its size. Fixed-size types are
 * checked against peer_message_length. Data blocks, peer list replies and segment bitmaps check
 * their own bounds, and bitmaps_reader walks bitmap entries one at a time. Decoded pointers point
 * into the caller's buffer.
 */
#include "peers/peer_messages.h"

#include <cstring>

#include "shared/coding.h"

namespace livepeer {
namespace {

using orvo::DecodeFixed32LE;
using orvo::DecodeFixed64LE;
using orvo::EncodeFixed32LE;
using orvo::EncodeFixed64LE;

constexpr uint32_t kHead = 5;  // frame type and total length

// A frame with room for a payload of `length` bytes; the payload starts at kHead.
std::vector<uint8_t> frame_of(uint32_t length) {
  // The vector starts zeroed, and the length counts the head: a 29-byte payload gives a 34-byte
  // frame.
  std::vector<uint8_t> f(kHead + size_t(length));
  f[0] = 0;
  EncodeFixed32LE(f.data() + 1, kHead + length);
  return f;
}

// Needs the exact size and type. Unknown types have length 0, so any n fails for them.
bool fixed(const uint8_t* p, uint32_t n, uint8_t type) {
  return p && n == peer_message_length(type) && p[0] == type;
}

int32_t i32_at(const uint8_t* p) { return int32_t(DecodeFixed32LE(p)); }
int64_t i64_at(const uint8_t* p) { return int64_t(DecodeFixed64LE(p)); }

}  // namespace

// Payload sizes including the type byte. block_have is 1+8+8+4+4+4 = 29, and data_request is
// 1+1+8+8+8+4 = 30. Variable or unknown types give 0.
uint32_t peer_message_length(uint8_t type) {
  switch (type) {
    case kBlockHave:
      return 29;
    case kSegmentHave:
      return 17;
    case kSegmentDrop:
      return 9;
    case kDataRequest:
      return 30;
    case kDataAnswer:
    case kDataAck:
      return 13;
    case kPeerQuery:
      return 3;
    default:
      return 0;
  }
}

std::vector<uint8_t> encode_block_have(const block_have& m) {
  std::vector<uint8_t> f = frame_of(29);
  uint8_t* p = f.data() + kHead;
  p[0] = kBlockHave;
  EncodeFixed64LE(p + 1, uint64_t(m.start_frame));
  EncodeFixed64LE(p + 9, uint64_t(m.block_frame));
  EncodeFixed32LE(p + 17, uint32_t(m.block_count));
  EncodeFixed32LE(p + 21, uint32_t(m.first_index));
  EncodeFixed32LE(p + 25, uint32_t(m.run));
  return f;
}

std::vector<uint8_t> encode_segment_have(int64_t start_frame, int32_t total, int32_t blocks) {
  std::vector<uint8_t> f = frame_of(17);
  uint8_t* p = f.data() + kHead;
  p[0] = kSegmentHave;
  EncodeFixed64LE(p + 1, uint64_t(start_frame));
  EncodeFixed32LE(p + 9, uint32_t(total));
  EncodeFixed32LE(p + 13, uint32_t(blocks));
  return f;
}

// The payload is the type byte plus a u32 count, then 12 bytes and ceil(bits/8) per entry.
// Example: one entry of 10 bits takes 12+2, so the payload is 19 bytes. A negative bit count
// contributes no bytes.
std::vector<uint8_t> encode_segment_bitmaps(const std::vector<bitmap_entry>& entries) {
  size_t length = 5;
  for (const bitmap_entry& e : entries)
    length += 12 + (size_t(e.bit_count > 0 ? e.bit_count : 0) + 7) / 8;
  std::vector<uint8_t> f = frame_of(uint32_t(length));
  uint8_t* p = f.data() + kHead;
  p[0] = kSegmentBitmaps;
  EncodeFixed32LE(p + 1, uint32_t(entries.size()));
  size_t at = 5;
  for (const bitmap_entry& e : entries) {
    EncodeFixed64LE(p + at, uint64_t(e.start_frame));
    EncodeFixed32LE(p + at + 8, uint32_t(e.bit_count));
    at += 12;
    const size_t bytes = (size_t(e.bit_count > 0 ? e.bit_count : 0) + 7) / 8;
    if (bytes) std::memcpy(p + at, e.bits, bytes);
    at += bytes;
  }
  return f;
}

std::vector<uint8_t> encode_segment_drop(int64_t start_frame) {
  std::vector<uint8_t> f = frame_of(9);
  f[kHead] = kSegmentDrop;
  EncodeFixed64LE(f.data() + kHead + 1, uint64_t(start_frame));
  return f;
}

std::vector<uint8_t> encode_data_request(const data_request& m) {
  std::vector<uint8_t> f = frame_of(30);
  uint8_t* p = f.data() + kHead;
  p[0] = kDataRequest;
  p[1] = m.kind;
  EncodeFixed64LE(p + 2, m.request_id);
  EncodeFixed64LE(p + 10, uint64_t(m.start_frame));
  EncodeFixed64LE(p + 18, uint64_t(m.block_frame));
  EncodeFixed32LE(p + 26, uint32_t(m.block_count));
  return f;
}

std::vector<uint8_t> encode_data_answer(uint64_t request_id, int32_t length) {
  std::vector<uint8_t> f = frame_of(13);
  uint8_t* p = f.data() + kHead;
  p[0] = kDataAnswer;
  EncodeFixed64LE(p + 1, request_id);
  EncodeFixed32LE(p + 9, uint32_t(length));
  return f;
}

// The 17-byte payload head is the type and two u64 ids, followed by the raw data.
std::vector<uint8_t> encode_data_block(uint64_t request_id, uint64_t transfer_id,
                                       const uint8_t* data, uint32_t length) {
  std::vector<uint8_t> f = frame_of(17 + length);
  uint8_t* p = f.data() + kHead;
  p[0] = kDataBlock;
  EncodeFixed64LE(p + 1, request_id);
  EncodeFixed64LE(p + 9, transfer_id);
  if (length) std::memcpy(p + 17, data, length);
  return f;
}

std::vector<uint8_t> encode_data_ack(uint64_t transfer_id, int32_t bytes) {
  std::vector<uint8_t> f = frame_of(13);
  uint8_t* p = f.data() + kHead;
  p[0] = kDataAck;
  EncodeFixed64LE(p + 1, transfer_id);
  EncodeFixed32LE(p + 9, uint32_t(bytes));
  return f;
}

std::vector<uint8_t> encode_peer_query(const peer_query& m) {
  std::vector<uint8_t> f = frame_of(3);
  f[kHead] = kPeerQuery;
  f[kHead + 1] = m.direction;
  f[kHead + 2] = m.max;
  return f;
}

// Direction 1 is filled in here.
std::vector<uint8_t> encode_peer_query(uint8_t max) {
  return encode_peer_query(peer_query{1, max});
}

// The 9-byte head is the type, the known count and the record count, followed by records of
// peer_record::kWireSize each.
std::vector<uint8_t> encode_peer_list_reply(int32_t known,
                                            const std::vector<peer_record>& records) {
  std::vector<uint8_t> f = frame_of(uint32_t(9 + records.size() * peer_record::kWireSize));
  uint8_t* p = f.data() + kHead;
  p[0] = kPeerListReply;
  EncodeFixed32LE(p + 1, uint32_t(known));
  EncodeFixed32LE(p + 5, uint32_t(records.size()));
  for (size_t i = 0; i < records.size(); ++i) records[i].encode(p + 9 + i * peer_record::kWireSize);
  return f;
}

bool decode_block_have(const uint8_t* p, uint32_t n, block_have* out) {
  if (!fixed(p, n, kBlockHave)) return false;
  out->start_frame = i64_at(p + 1);
  out->block_frame = i64_at(p + 9);
  out->block_count = i32_at(p + 17);
  out->first_index = i32_at(p + 21);
  out->run = i32_at(p + 25);
  return true;
}

bool decode_segment_have(const uint8_t* p, uint32_t n, segment_have* out) {
  if (!fixed(p, n, kSegmentHave)) return false;
  out->start_frame = i64_at(p + 1);
  out->total_size = i32_at(p + 9);
  out->block_count = i32_at(p + 13);
  return true;
}

bool decode_segment_drop(const uint8_t* p, uint32_t n, int64_t* start_frame) {
  if (!fixed(p, n, kSegmentDrop)) return false;
  *start_frame = i64_at(p + 1);
  return true;
}

bool decode_data_request(const uint8_t* p, uint32_t n, data_request* out) {
  if (!fixed(p, n, kDataRequest)) return false;
  out->kind = p[1];
  out->request_id = DecodeFixed64LE(p + 2);
  out->start_frame = i64_at(p + 10);
  out->block_frame = i64_at(p + 18);
  out->block_count = i32_at(p + 26);
  return true;
}

bool decode_data_answer(const uint8_t* p, uint32_t n, data_answer* out) {
  if (!fixed(p, n, kDataAnswer)) return false;
  out->request_id = DecodeFixed64LE(p + 1);
  out->length = i32_at(p + 9);
  return true;
}

// n must exceed 17, so a block with no data is rejected. The data is not copied.
bool decode_data_block(const uint8_t* p, uint32_t n, data_block* out) {
  if (!p || n <= 17 || p[0] != kDataBlock) return false;
  out->request_id = DecodeFixed64LE(p + 1);
  out->transfer_id = DecodeFixed64LE(p + 9);
  out->data = p + 17;
  out->length = n - 17;
  return true;
}

bool decode_data_ack(const uint8_t* p, uint32_t n, data_ack* out) {
  if (!fixed(p, n, kDataAck)) return false;
  out->transfer_id = DecodeFixed64LE(p + 1);
  out->bytes = i32_at(p + 9);
  return true;
}

bool decode_peer_query(const uint8_t* p, uint32_t n, peer_query* out) {
  if (!fixed(p, n, kPeerQuery)) return false;
  out->direction = p[1];
  out->max = p[2];
  return true;
}

// n > 8 guarantees the count at offset 5 can be read. The exact-size check runs in 64 bits so a
// huge count cannot overflow. Example: a count of 2 needs n = 9 + 2 * kWireSize.
bool decode_peer_list_reply(const uint8_t* p, uint32_t n, peer_list_reply* out) {
  if (!p || n <= 8 || p[0] != kPeerListReply) return false;
  const int32_t count = i32_at(p + 5);
  if (count < 0 || uint64_t(n) != 9 + uint64_t(count) * peer_record::kWireSize) return false;
  out->known = i32_at(p + 1);
  out->count = count;
  out->records = p + 9;
  return true;
}

// The count is not checked here; next() bounds every entry against size_.
bool bitmaps_reader::open(const uint8_t* p, uint32_t n) {
  if (!p || n < 5 || p[0] != kSegmentBitmaps) return false;
  p_ = p;
  size_ = n;
  at_ = 5;
  count_ = i32_at(p + 1);
  read_ = 0;
  return true;
}

// at_ never passes size_, so the unsigned subtractions cannot wrap. An entry of 10 bits takes 12+2
// = 14 bytes. It stops with kEnd after count_ entries, and with kBad on a short or negative entry.
bitmaps_reader::status bitmaps_reader::next(bitmap_entry* out) {
  if (read_ >= count_) return kEnd;
  if (size_ - at_ < 12) return kBad;
  const int32_t bits = i32_at(p_ + at_ + 8);
  if (bits < 0) return kBad;
  const uint64_t bytes = (uint64_t(bits) + 7) / 8;
  if (size_ - at_ - 12 < bytes) return kBad;
  out->start_frame = i64_at(p_ + at_);
  out->bit_count = bits;
  out->bits = p_ + at_ + 12;
  at_ += 12 + bytes;
  ++read_;
  return kEntry;
}

}  // namespace livepeer
