/*
 * Checks the upload codec against fixed bytes. It covers the CRC-16 check value and each request
 * builder, sealed with a sequence and session and compared as hex. It also covers the lengths at
 * which builders refuse their text or block, and parse_reply, which must accept a reply only when
 * its check matches and its payload holds every field its type and result call for. The golden
 * requests and the reply helper show the layout: two check bytes, a 4-byte sequence, a 4-byte
 * session, a 2-byte type, then the payload, all big-endian.
 */
#include "upload_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace upload;

// Each byte becomes two lowercase digits, high nibble first, so 0x0d gives "0d" and a mismatch
// prints both packets readably.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

TEST(UploadCodec, CheckOfTheNineDigits) {
  const char digits[] = "123456789";
  // 0x29B1 is the check value of the CRC-16 that crc_hqx computes from 0xFFFF, taken over the nine
  // ASCII digits.
  EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x29B1);
}

// Computed with python's binascii.crc_hqx(bytes, 0xFFFF).
TEST(UploadCodec, RequestsByteForByte) {
  const uint32_t session = 0x01020304;
  uint8_t buf[kPacketCapacity];
  const struct {
    const char* what;
    // A builder writes the type and payload and returns the length; seal then fills the check,
    // sequence and session, as the connect case shows with sequence and session 0 and its name as
    // length 0005 and five raw bytes.
    size_t (*build)(uint8_t*);
    uint32_t sequence, session;
    const char* golden;
  } cases[] = {
      {"connect, a GBK name",
       [](uint8_t* b) { return build_connect(b, "\xB0\xC2\xCE\xD6" "a"); }, 0, 0,
       "9b930000000000000000000a0005b0c2ced661"},
      {"open the remote file", [](uint8_t* b) { return build_open(b, 1, "dir/a.flv"); }, 1, session,
       "fa930000000101020304000b0100096469722f612e666c76"},
      {"open the done marker", [](uint8_t* b) { return build_open(b, 2, "dir/a.done"); }, 6, session,
       "e0f20000000601020304000b02000a6469722f612e646f6e65"},
      {"size", [](uint8_t* b) { return build_size(b); }, 2, session, "06690000000201020304000c"},
      {"data of 0 bytes", [](uint8_t* b) { return build_data(b, 5, nullptr, 0); }, 4, session,
       "e0bb0000000401020304000d000000050000"},
      {"close", [](uint8_t* b) { return build_close(b); }, 5, session, "3f6f0000000501020304000e"},
      {"bye", [](uint8_t* b) { return build_bye(b); }, 7, session, "4dbd0000000701020304001e"},
  };
  for (const auto& c : cases) {
    size_t n = c.build(buf);
    seal(buf, n, c.sequence, c.session);
    EXPECT_EQ(hex(buf, n), c.golden) << c.what;
  }

  uint8_t block[1024];
  for (int i = 0; i < 1024; ++i) block[i] = uint8_t(i);
  // Block 70000 shows as 0x00011170 in the header, and 1042 is 12 header bytes, 4 of block number,
  // 2 of length 0x0400 and the 1024 data bytes.
  size_t n = build_data(buf, 70000, block, sizeof block);
  ASSERT_EQ(n, 1042u);
  seal(buf, n, 3, session);
  // The check covers the block too.
  EXPECT_EQ(hex(buf, 18), "9eca0000000301020304000d000111700400");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 18), 1024), std::string(reinterpret_cast<char*>(block), 1024));
}

TEST(UploadCodec, TextsThatDoNotFitAreRefused) {
  uint8_t buf[kPacketCapacity];
  // A name of kMaxNameBytes fills the packet to kPacketCapacity exactly; open spends one byte on
  // its mode, so its path limit is one byte lower.
  EXPECT_EQ(build_connect(buf, std::string(kMaxNameBytes, 'n')), kPacketCapacity);
  EXPECT_EQ(build_connect(buf, std::string(kMaxNameBytes + 1, 'n')), 0u);
  EXPECT_EQ(build_open(buf, 1, std::string(kMaxNameBytes - 1, 'p')), kPacketCapacity);
  EXPECT_EQ(build_open(buf, 1, std::string(kMaxNameBytes, 'p')), 0u);
  uint8_t big[kBlockSize + 1] = {};
  EXPECT_EQ(build_data(buf, 0, big, sizeof big), 0u);
}

std::string reply(uint16_t type, const std::string& payload) {
  std::string s(2, '\0');
  // Sequence 7 and session 9 as fixed big-endian bytes; the check, over everything after the first
  // two bytes, is written last.
  s += std::string("\0\0\0\x07\0\0\0\x09", 8);
  s += char(type >> 8);
  s += char(type & 0xFF);
  s += payload;
  uint16_t c = crc16(reinterpret_cast<const uint8_t*>(s.data()) + 2, s.size() - 2);
  s[0] = char(c >> 8);
  s[1] = char(c & 0xFF);
  return s;
}

TEST(UploadCodec, RepliesAreReadOnlyAsFarAsTheyGo) {
  const struct {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"connect", reply(kConnect, std::string("\0\0\0\0\x09", 5)), true},
      {"connect cut in its session", reply(kConnect, std::string("\0\0\0\0", 4)), false},
      {"connect refused needs no session", reply(kConnect, "\x01"), true},
      {"open", reply(kOpen, std::string(1, '\0')), true},
      {"open without its result", reply(kOpen, ""), false},
      {"size", reply(kSize, std::string(9, '\0')), true},
      {"size cut in its low word", reply(kSize, std::string(8, '\0')), false},
      {"data", reply(kData, std::string(7, '\0')), true},
      {"data cut in its length", reply(kData, std::string(6, '\0')), false},
      {"data without its result", reply(kData, std::string(4, '\0')), false},
      {"data refused needs no length", reply(kData, std::string("\0\0\0\0\x02", 5)), true},
      {"close", reply(kClose, std::string(1, '\0')), true},
      {"bye is no reply", reply(kBye, std::string(1, '\0')), false},
      {"an unknown type", reply(99, std::string(1, '\0')), false},
      {"shorter than a header", std::string(11, '\0'), false},
  };
  // Connect, open and size payloads start with a result byte, while data puts its 4-byte block
  // first; on result 0 connect adds a 4-byte session, size two 4-byte words and data a 2-byte
  // length, and a cut in any of these fails, while a nonzero result may end the reply.
  for (const auto& c : cases) {
    // A copy of exactly the received bytes, so that the sanitizer sees any read past them.
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    Reply r;
    EXPECT_EQ(parse_reply(exact.data(), exact.size(), r), c.ok) << c.what;
  }
  std::string good = reply(kSize, std::string("\0\0\0\0\x01\0\0\0\x02", 9));
  Reply r;
  ASSERT_TRUE(parse_reply(reinterpret_cast<const uint8_t*>(good.data()), good.size(), r));
  EXPECT_EQ(r.sequence, 7u);
  EXPECT_EQ(r.session, 9u);
  EXPECT_EQ(r.size_high, 1u);
  EXPECT_EQ(r.size_low, 2u);
  // Byte 5 lies in the sequence, which the check covers, so one flipped bit makes the reply fail.
  good[5] ^= 1;
  EXPECT_FALSE(parse_reply(reinterpret_cast<const uint8_t*>(good.data()), good.size(), r)) << "bad check";
}

}  // namespace
