#pragma once
// The peer messages carried in type-0 frames, little-endian, byte 0 the message type. Every
// encoder gives the whole frame {0, u32 frame length, payload}; every decoder takes a payload and
// checks its length (and, for the variable messages, each part against what arrived) before it
// reads a field.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "peers/peer_record.h"

namespace livepeer {

enum peer_message_type : uint8_t {
  kBlockHave = 1,
  kSegmentHave = 2,
  kSegmentBitmaps = 3,
  kSegmentDrop = 4,
  kDataRequest = 5,
  kDataAnswer = 6,
  kDataBlock = 7,
  kDataAck = 8,
  kPeerQuery = 9,
  kPeerListReply = 10,
  kPollSlowdown = 12,
};

// Fixed payload lengths; 0 for the variable messages and the types nobody may send.
uint32_t peer_message_length(uint8_t type);

struct block_have {
  int64_t start_frame = 0;
  int64_t block_frame = 0;  // not used by the receiver
  int32_t block_count = 0;
  int32_t first_index = 0;
  int32_t run = 0;
};
struct segment_have {
  int64_t start_frame = 0;
  int32_t total_size = 0;
  int32_t block_count = 0;
};
struct data_request {
  uint8_t kind = 0;  // 1 header, 2 one block, 3 whole segment, 4 block run
  uint64_t request_id = 0;
  int64_t start_frame = 0;
  int64_t block_frame = 0;
  int32_t block_count = 0;
};
struct data_answer {
  uint64_t request_id = 0;
  int32_t length = 0;  // 0: not available
};
struct data_block {
  uint64_t request_id = 0;
  uint64_t transfer_id = 0;
  const uint8_t* data = nullptr;  // inside the decoded payload
  uint32_t length = 0;
};
struct data_ack {
  uint64_t transfer_id = 0;
  int32_t bytes = 0;
};
struct peer_query {
  uint8_t direction = 1;  // 0: peers above the receiver's own id; other: below it
  uint8_t max = 0;
};
struct peer_list_reply {
  int32_t known = 0;  // the sender's whole table, itself included
  int32_t count = 0;
  const uint8_t* records = nullptr;  // count records of peer_record::kWireSize, in the payload
};

// One entry of a segment_bitmaps message.
struct bitmap_entry {
  int64_t start_frame = 0;
  int32_t bit_count = 0;
  const uint8_t* bits = nullptr;  // (bit_count + 7) / 8 bytes, in the payload
};

// Data in a data_block frame, at most: the frame must stay within the largest frame a peer takes.
constexpr uint32_t kMaxBlockData = 0xA00000 - 5 - 17;

std::vector<uint8_t> encode_block_have(const block_have& m);
std::vector<uint8_t> encode_segment_have(int64_t start_frame, int32_t total, int32_t blocks);
// Entries as given; each entry's bits are (bit_count + 7) / 8 bytes.
std::vector<uint8_t> encode_segment_bitmaps(const std::vector<bitmap_entry>& entries);
std::vector<uint8_t> encode_segment_drop(int64_t start_frame);
std::vector<uint8_t> encode_data_request(const data_request& m);
std::vector<uint8_t> encode_data_answer(uint64_t request_id, int32_t length);
// The whole frame in one buffer: head, ids and `length` bytes of data.
std::vector<uint8_t> encode_data_block(uint64_t request_id, uint64_t transfer_id,
                                       const uint8_t* data, uint32_t length);
std::vector<uint8_t> encode_data_ack(uint64_t transfer_id, int32_t bytes);
// Message 9 as this service sends it: direction 1.
std::vector<uint8_t> encode_peer_query(uint8_t max);
std::vector<uint8_t> encode_peer_query(const peer_query& m);
std::vector<uint8_t> encode_peer_list_reply(int32_t known, const std::vector<peer_record>& records);

// False when the payload is not one such message (wrong type or length).
bool decode_block_have(const uint8_t* p, uint32_t n, block_have* out);
bool decode_segment_have(const uint8_t* p, uint32_t n, segment_have* out);
bool decode_segment_drop(const uint8_t* p, uint32_t n, int64_t* start_frame);
bool decode_data_request(const uint8_t* p, uint32_t n, data_request* out);
bool decode_data_answer(const uint8_t* p, uint32_t n, data_answer* out);
// Also false for 17 bytes or less: a block carries data.
bool decode_data_block(const uint8_t* p, uint32_t n, data_block* out);
bool decode_data_ack(const uint8_t* p, uint32_t n, data_ack* out);
bool decode_peer_query(const uint8_t* p, uint32_t n, peer_query* out);
// Also false unless the length is exactly 9 + 30 x count (count not negative).
bool decode_peer_list_reply(const uint8_t* p, uint32_t n, peer_list_reply* out);

// Walks the entries of a segment_bitmaps payload one at a time, so that each is checked
// against what arrived before it is used and a count off the wire sizes nothing.
class bitmaps_reader {
 public:
  enum status { kEntry, kEnd, kBad };

  // False when the payload is not a segment_bitmaps message of at least 5 bytes.
  bool open(const uint8_t* p, uint32_t n);
  int32_t count() const { return count_; }
  // kEntry with the next entry; kEnd after `count` entries (or a count below 1); kBad when
  // the next entry's head or bits do not fit in the payload, or its bit count is negative.
  status next(bitmap_entry* out);

 private:
  const uint8_t* p_ = nullptr;
  uint64_t size_ = 0;
  uint64_t at_ = 0;
  int32_t count_ = 0;
  int32_t read_ = 0;
};

}  // namespace livepeer
