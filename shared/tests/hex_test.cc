/*
 * Checks digit values over every char, decoding of good and bad text without writing past the
 * decoded bytes, and encoding of all 256 bytes in both cases with a round trip.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "shared/hex.h"

namespace {

TEST(Hex, DigitValueTable) {
  const char kDigits[] = "0123456789abcdefABCDEF";
  // Parallel to kDigits: the lower and upper letters map to the same 10 to 15.
  const int kValues[] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10,
                         11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < sizeof kValues / sizeof kValues[0]; ++i)
    EXPECT_EQ(orvo::hex_value(kDigits[i]), kValues[i]) << kDigits[i];
  // Every other byte, among them the neighbours of each range ('/', ':', '@', 'G', '`', 'g').
  for (int c = -128; c < 128; ++c) {
    // Zero is not skipped even though strchr finds the terminating zero; chars from -128 also
    // cover the high bytes of a signed char.
    if (c != 0 && std::strchr(kDigits, c)) continue;
    EXPECT_EQ(orvo::hex_value(char(c)), -1) << c;
  }
}

TEST(Hex, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      {"", true, {}},
      {"00ff7F80", true, {0x00, 0xff, 0x7f, 0x80}},
      {"aB", true, {0xab}},
      {"abc", false, {}},
      {"0", false, {}},
      {"0g", false, {}},
      {"G0", false, {}},
      {"12 4", false, {}},
      {"1:", false, {}},
      {"@1", false, {}},
      {"/0", false, {}},
      {"`0", false, {}},
  };
  for (const Case& c : kCases) {
    const size_t length = std::strlen(c.text);
    // One byte past the decoded length, filled with 0xEE, shows any write beyond the last pair.
    std::vector<uint8_t> out(length / 2 + 1, 0xEE);
    ASSERT_EQ(orvo::decode_hex(c.text, length, out.data()), c.ok) << c.text;
    // Failed cases check nothing further, since bytes before the bad pair may have been written.
    if (!c.ok) continue;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length / 2), c.bytes) << c.text;
    EXPECT_EQ(out[length / 2], 0xEE) << c.text << ": written past the last pair";
    // Cut by one digit, the same good text has an odd length.
    if (length > 0) EXPECT_FALSE(orvo::decode_hex(c.text, length - 1, out.data())) << c.text;
  }
}

TEST(Hex, EncodeBothCasesAndDecodeBack) {
  const uint8_t sample[] = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xff};
  EXPECT_EQ(orvo::hex_upper(sample, sizeof sample), "00090A7F80FF");
  EXPECT_EQ(orvo::hex_lower(sample, sizeof sample), "00090a7f80ff");

  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  for (bool upper : {true, false}) {
    const std::string text = upper ? orvo::hex_upper(all, 256) : orvo::hex_lower(all, 256);
    ASSERT_EQ(text.size(), 512u);
    // Upper-case text must hold no lower-case letter, and lower-case text no upper-case one.
    for (char c : text) EXPECT_EQ(upper ? std::islower(c) : std::isupper(c), 0) << text;

    // The buffer form writes the same digits and nothing after them.
    char buffer[513];
    // The 513th byte is a guard that the buffer form must leave untouched.
    buffer[512] = '#';
    if (upper) orvo::hex_upper(all, 256, buffer);
    else orvo::hex_lower(all, 256, buffer);
    EXPECT_EQ(std::string(buffer, 512), text);
    EXPECT_EQ(buffer[512], '#');

    uint8_t back[256] = {};
    ASSERT_TRUE(orvo::decode_hex(text.data(), text.size(), back));
    EXPECT_EQ(std::memcmp(back, all, 256), 0);
  }
}

}  // namespace
