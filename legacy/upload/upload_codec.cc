/*
 * Builds the upload protocol's request packets and reads its replies. Each builder writes the type
 * and payload from byte 10 and returns the packet's length. seal must run after it, because the
 * check at byte 0 covers the sequence and session that seal writes at bytes 2 and 6. parse_reply
 * verifies that check before it reads any field.
 */
#include "upload_codec.h"

#include <cstring>

#include "shared/coding.h"

namespace upload {
namespace {

// Type and a length-prefixed text, from byte 10; `mode` first when it is an open.
size_t build_text(uint8_t* buf, uint16_t type, const uint8_t* mode, std::string_view text) {
  // Header, optional mode byte and u16 length: a connect has 14 bytes before its text, so a name
  // may be at most 2048 - 14 = 2034 bytes; an open has 15, leaving 2033 for the path.
  size_t head = kHeaderSize + (mode ? 1 : 0) + 2;
  if (text.size() > kPacketCapacity - head) return 0;
  orvo::EncodeFixed16BE(buf + 10, type);
  uint8_t* p = buf + kHeaderSize;
  if (mode) *p++ = *mode;
  orvo::EncodeFixed16BE(p, uint16_t(text.size()));
  if (!text.empty()) std::memcpy(p + 2, text.data(), text.size());
  return head + text.size();
}

size_t build_empty(uint8_t* buf, uint16_t type) {
  orvo::EncodeFixed16BE(buf + 10, type);
  return kHeaderSize;
}

// CRC-16/CCITT-FALSE a byte at a time: polynomial 0x1021, no reflection.
struct CrcTable {
  uint16_t entry[256];
  constexpr CrcTable() : entry() {
    for (int b = 0; b < 256; ++b) {
      uint16_t crc = uint16_t(b << 8);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
      entry[b] = crc;
    }
  }
};
constexpr CrcTable kCrc;

}  // namespace

uint16_t crc16(const uint8_t* data, size_t size) {
  // Starts from all ones and feeds one byte per step: the table is indexed by the top byte of the
  // running value XOR the input byte, and the rest is shifted up by eight.
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) crc = uint16_t((crc << 8) ^ kCrc.entry[(crc >> 8) ^ data[i]]);
  return crc;
}

size_t build_connect(uint8_t* buf, std::string_view name) { return build_text(buf, kConnect, nullptr, name); }

size_t build_open(uint8_t* buf, uint8_t mode, std::string_view path) { return build_text(buf, kOpen, &mode, path); }

size_t build_size(uint8_t* buf) { return build_empty(buf, kSize); }
size_t build_close(uint8_t* buf) { return build_empty(buf, kClose); }
size_t build_bye(uint8_t* buf) { return build_empty(buf, kBye); }

size_t build_data(uint8_t* buf, uint32_t block, const uint8_t* bytes, size_t length) {
  if (length > kBlockSize) return 0;
  orvo::EncodeFixed16BE(buf + 10, kData);
  orvo::EncodeFixed32BE(buf + 12, block);
  orvo::EncodeFixed16BE(buf + 16, uint16_t(length));
  // next_block reads the file straight to buf + kDataHeaderSize, so source and destination can be
  // the same bytes. A full block gives 18 + 1024 = 1042 bytes.
  if (length) std::memmove(buf + kDataHeaderSize, bytes, length);
  return kDataHeaderSize + length;
}

void seal(uint8_t* buf, size_t length, uint32_t sequence, uint32_t session) {
  orvo::EncodeFixed32BE(buf + 2, sequence);
  orvo::EncodeFixed32BE(buf + 6, session);
  // The check is written last, over bytes 2 to length - 1, so the sequence and session must
  // already be in place.
  orvo::EncodeFixed16BE(buf, crc16(buf + 2, length - 2));
}

bool parse_reply(const uint8_t* p, size_t size, Reply& out) {
  if (size < kHeaderSize) return false;
  if (orvo::DecodeFixed16BE(p) != crc16(p + 2, size - 2)) return false;
  // r starts zeroed, so fields its type does not carry read 0. out is left untouched on every
  // false return.
  Reply r;
  r.sequence = orvo::DecodeFixed32BE(p + 2);
  r.session = orvo::DecodeFixed32BE(p + 6);
  r.type = orvo::DecodeFixed16BE(p + 10);
  switch (r.type) {
    case kConnect:
    case kOpen:
    case kSize:
    case kClose:
      if (size < 13) return false;
      r.result = p[12];
      if (r.result == 0 && r.type == kConnect) {
        if (size < 17) return false;
        r.new_session = orvo::DecodeFixed32BE(p + 13);
      } else if (r.result == 0 && r.type == kSize) {
        if (size < 21) return false;
        r.size_high = orvo::DecodeFixed32BE(p + 13);
        r.size_low = orvo::DecodeFixed32BE(p + 17);
      }
      break;
    case kData:
      if (size < 17) return false;
      r.block = orvo::DecodeFixed32BE(p + 12);
      r.result = p[16];
      if (r.result == 0) {
        if (size < 19) return false;
        r.ack_length = orvo::DecodeFixed16BE(p + 17);
      }
      break;
    default:
      return false;
  }
  out = r;
  return true;
}

}  // namespace upload
