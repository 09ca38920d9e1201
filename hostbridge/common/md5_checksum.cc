/*
 * Hashes one buffer per call; state_ is started afresh each time, so calls share nothing.
 */
#include "md5_checksum.h"

#include <cstdint>

#include "shared/hex.h"

namespace Common {

std::string CMD5Checksum::HexDigest(const void* data, size_t len) {
  uint8_t digest[16];
  MD5Init(&state_);
  MD5Update(&state_, data, len);
  MD5Final(digest, &state_);
  return orvo::hex_lower(digest, sizeof digest);
}

}  // namespace Common
