/*
 * Checks the digest against the RFC 1321 vectors in both hex cases, and that feeding 1 MiB in
 * uneven pieces gives the same digest as one call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/md5.h"

namespace {

struct Vector {
  const char* input;
  const char* digest;
};

// The RFC 1321 test suite.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321VectorsInBothCases) {
  for (const Vector& v : kVectors) {
    std::string lower = v.digest;
    std::string upper = lower;
    // The upper-case expectation is the RFC digest upper-cased, since md5_hex_upper differs only
    // in letter case.
    for (char& c : upper) c = char(toupper((unsigned char)c));
    EXPECT_EQ(orvo::md5_hex_lower(v.input, strlen(v.input)), lower) << v.input;
    EXPECT_EQ(orvo::md5_hex_upper(v.input, strlen(v.input)), upper) << v.input;
  }
}

TEST(Md5, PiecewiseUpdateMatchesOneCall) {
  std::vector<uint8_t> data(1 << 20);
  // A fixed seed keeps the random data the same on every run.
  std::mt19937 rng(7);
  for (auto& b : data) b = uint8_t(rng());
  uint8_t whole[16];
  orvo::md5(data.data(), data.size(), whole);

  MD5_CTX ctx;
  MD5Init(&ctx);
  size_t pos = 0;
  // Sizes around 64 make the buffered part end on, below and past a block boundary; they repeat
  // until the data runs out.
  const size_t pieces[] = {1, 63, 64, 65, 7, 127, 1000, 4093};
  for (size_t i = 0; pos < data.size(); ++i) {
    // The last piece is cut to what is left.
    size_t n = std::min(pieces[i % 8], data.size() - pos);
    MD5Update(&ctx, data.data() + pos, n);
    pos += n;
  }
  uint8_t parts[16];
  MD5Final(parts, &ctx);
  EXPECT_EQ(0, memcmp(whole, parts, 16));
}

}  // namespace
