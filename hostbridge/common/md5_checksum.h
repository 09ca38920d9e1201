#pragma once
// MD5 (RFC 1321) with the digest as 32 lower-case hexadecimal digits.
#include <cstddef>
#include <string>

#include "shared/md5.h"

namespace Common {

class CMD5Checksum {
 public:
  CMD5Checksum() = default;
  virtual ~CMD5Checksum() = default;

  // The digest of exactly `len` bytes, "%02x" per byte, first digest byte first.
  std::string HexDigest(const void* data, size_t len);

 private:
  MD5_CTX state_{};
};

}  // namespace Common
