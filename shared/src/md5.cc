/*
 * Implements MD5 over a 64-byte buffer in MD5_CTX: MD5Update fills the buffer and runs
 * MD5Transform on each full block, and MD5Final pads with 0x80, zeros and the 64-bit little-endian
 * bit count, then writes the four state words little-endian. A context needs MD5Init before its
 * first update and again after MD5Final, which zeroes it. The orvo wrappers run the three steps on
 * one buffer and format the 16 bytes with the hex helpers.
 */
#include "shared/md5.h"

#include <cstring>

#include "shared/coding.h"
#include "shared/hex.h"

namespace {

// Only called with shifts from 4 to 23, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Each step adds the word and the constant first and splits G into two adds, so that more of a
// step runs beside the previous one (the same values as the RFC's forms).
#define STEP_F(a, b, c, d, x, s, ac)            \
  (a) += (x) + uint32_t(ac);                     \
  (a) += (d) ^ ((b) & ((c) ^ (d)));              \
  (a) = rotl((a), (s)) + (b)
// The two masked terms share no set bits, so adding them equals the RFC's OR of them.
#define STEP_G(a, b, c, d, x, s, ac)            \
  (a) += (x) + uint32_t(ac);                     \
  (a) += (b) & (d);                              \
  (a) += (c) & ~(d);                             \
  (a) = rotl((a), (s)) + (b)
#define STEP_H(a, b, c, d, x, s, ac)            \
  (a) += (x) + uint32_t(ac);                     \
  (a) += (b) ^ (c) ^ (d);                        \
  (a) = rotl((a), (s)) + (b)
#define STEP_I(a, b, c, d, x, s, ac)            \
  (a) += (x) + uint32_t(ac);                     \
  (a) += (c) ^ ((b) | ~(d));                     \
  (a) = rotl((a), (s)) + (b)
// Pastes the round letter onto STEP_ to pick F, G, H or I.
#define STEP(f, a, b, c, d, x, s, ac) STEP_##f(a, b, c, d, x, s, ac)

}  // namespace

// The buffer is left as it is: only its first (count / 8) % 64 bytes are ever read.
void MD5Init(MD5_CTX* ctx) {
  ctx->count = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

// Mixes one 64-byte block into state: the block becomes sixteen little-endian words, four rounds
// of sixteen steps each rotate which of a, b, c, d is updated, and the result is added onto the
// incoming state.
void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
  for (int i = 0; i < 16; ++i) x[i] = orvo::DecodeFixed32LE(block + 4 * i);

  STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);  STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  STEP(F, c, d, a, b, x[2], 17, 0x242070db); STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);  STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  STEP(F, c, d, a, b, x[6], 17, 0xa8304613); STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  STEP(F, a, b, c, d, x[8], 7, 0x698098d8);  STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1); STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  STEP(F, a, b, c, d, x[12], 7, 0x6b901122); STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  STEP(F, c, d, a, b, x[14], 17, 0xa679438e); STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);  STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  STEP(G, c, d, a, b, x[11], 14, 0x265e5a51); STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);  STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681); STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);  STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87); STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905); STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  STEP(G, c, d, a, b, x[7], 14, 0x676f02d9); STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);  STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122); STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);  STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60); STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6); STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085); STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);  STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8); STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  STEP(I, a, b, c, d, x[0], 6, 0xf4292244);  STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  STEP(I, c, d, a, b, x[14], 15, 0xab9423a7); STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  STEP(I, a, b, c, d, x[12], 6, 0x655b59c3); STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  STEP(I, c, d, a, b, x[10], 15, 0xffeff47d); STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);  STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  STEP(I, c, d, a, b, x[6], 15, 0xa3014314); STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);  STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb); STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Update(MD5_CTX* ctx, const void* data, size_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Bytes already waiting in the buffer, taken from the bit count before this call; e.g. 100 bytes
  // hashed so far leave 36.
  size_t have = size_t((ctx->count >> 3) & 63);
  // The count, in bits, grows before any block runs, so MD5Final sees the whole length.
  ctx->count += uint64_t(len) << 3;
  if (have != 0) {
    size_t need = 64 - have;
    // Too little to fill the block: e.g. 60 buffered and 3 new bytes just append, and the block
    // waits for a later call.
    if (len < need) {
      std::memcpy(ctx->buffer + have, in, len);
      return;
    }
    std::memcpy(ctx->buffer + have, in, need);
    MD5Transform(ctx->state, ctx->buffer);
    in += need;
    len -= need;
  }
  // Whole blocks are hashed straight from the input without copying; the tail below 64 bytes goes
  // to the buffer's start.
  for (; len >= 64; in += 64, len -= 64) MD5Transform(ctx->state, in);
  if (len) std::memcpy(ctx->buffer, in, len);
}

void MD5Final(uint8_t digest[16], MD5_CTX* ctx) {
  uint8_t bits[8];
  // The length is captured before padding, since the padding's own updates raise count.
  orvo::EncodeFixed64LE(bits, ctx->count);
  static const uint8_t pad[64] = {0x80};
  size_t have = size_t((ctx->count >> 3) & 63);
  // Padding brings the length to 56 mod 64, leaving 8 bytes for the bit count: 10 bytes pad 46, 60
  // bytes pad 60 into a second block.
  size_t padlen = have < 56 ? 56 - have : 120 - have;
  MD5Update(ctx, pad, padlen);
  MD5Update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i) orvo::EncodeFixed32LE(digest + 4 * i, ctx->state[i]);
  std::memset(ctx, 0, sizeof *ctx);
}

namespace orvo {

// One-shot form of the three calls on a stack context.
void md5(const void* data, size_t len, uint8_t digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, data, len);
  MD5Final(digest, &ctx);
}

std::string md5_hex_upper(const void* data, size_t len) {
  uint8_t d[16];
  md5(data, len, d);
  return hex_upper(d, 16);
}

std::string md5_hex_lower(const void* data, size_t len) {
  uint8_t d[16];
  md5(data, len, d);
  return hex_lower(d, 16);
}

}  // namespace orvo
