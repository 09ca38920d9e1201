#pragma once
// MD5 (RFC 1321). The bit count is 64-bit and lengths are size_t, so inputs of any size work.
#include <cstddef>
#include <cstdint>
#include <string>

struct MD5_CTX {
  uint32_t state[4];
  uint64_t count;  // bits processed
  uint8_t buffer[64];
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const void* data, size_t len);
void MD5Final(uint8_t digest[16], MD5_CTX* ctx);
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

namespace orvo {

void md5(const void* data, size_t len, uint8_t digest[16]);
// 32 hexadecimal digits: upper case is the live service's form, lower case everybody else's.
std::string md5_hex_upper(const void* data, size_t len);
std::string md5_hex_lower(const void* data, size_t len);

}  // namespace orvo
