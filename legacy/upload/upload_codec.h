#pragma once
// The upload protocol's packets, all integers big-endian:
//
//   0  u16  check: CRC-16/CCITT-FALSE of every byte after it
//   2  u32  sequence (a packet sent again keeps its number)
//   6  u32  session (from the connect reply; 0 before it)
//  10  u16  type
//  12       payload
//
// Requests (texts GBK, no terminator): connect 10 (u16 length, name); open 11 (byte mode: 1 the
// remote file, 2 the done marker; u16 length, path); size 12; data 13 (u32 block number, u16
// length, at most 1024 bytes); close 14; bye 30 (not answered).
// Replies: the same header with the request's sequence and type, then a result byte (data: the
// block number first); with result 0, connect adds the u32 session, size the u32 high and low
// words of the size, data the u16 acknowledged length.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace upload {

enum UploadTaskType : uint16_t {
  kConnect = 10,
  kOpen = 11,
  kSize = 12,
  kData = 13,
  kClose = 14,
  kBye = 30,
};

constexpr size_t kHeaderSize = 12;
constexpr size_t kPacketCapacity = 2048;
constexpr size_t kBlockSize = 1024;
constexpr size_t kDataHeaderSize = kHeaderSize + 4 + 2;
// The longest name a connect packet carries.
constexpr size_t kMaxNameBytes = kPacketCapacity - kHeaderSize - 2;

uint16_t crc16(const uint8_t* data, size_t size);

// Each builder writes a request's type and payload from byte 10 of `buf` (kPacketCapacity bytes)
// and answers the packet's length, or 0 when it does not fit; seal then puts the sequence, the
// session and the check in front.
size_t build_connect(uint8_t* buf, std::string_view name);
size_t build_open(uint8_t* buf, uint8_t mode, std::string_view path);
size_t build_size(uint8_t* buf);
size_t build_data(uint8_t* buf, uint32_t block, const uint8_t* bytes, size_t length);
size_t build_close(uint8_t* buf);
size_t build_bye(uint8_t* buf);
void seal(uint8_t* buf, size_t length, uint32_t sequence, uint32_t session);

struct Reply {
  uint32_t sequence = 0;
  uint32_t session = 0;  // the header's
  uint16_t type = 0;
  uint8_t result = 0;
  uint32_t block = 0;       // data
  uint16_t ack_length = 0;  // data, result 0
  uint32_t size_high = 0;   // size, result 0
  uint32_t size_low = 0;
  uint32_t new_session = 0;  // connect, result 0: the payload's copy
};

// The fields of a reply of types 10 to 14. False when it is shorter than its type needs (13 bytes
// for the result, 17 for data; with result 0, connect 17, size 21, data 19), when its check is
// wrong, or for any other type. Nothing past `size` is read.
bool parse_reply(const uint8_t* p, size_t size, Reply& out);

}  // namespace upload
