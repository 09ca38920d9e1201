#pragma once
// The update check: the shell's product version against the published one.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "version_text.h"

namespace CLIENT {

class VersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (major, minor) of a version text: split at '.', empty pieces dropped; the first three pieces
// must be whole signed 32-bit decimal numbers (else VersionError), the third is not used, the
// rest are not read, missing ones are 0.
std::pair<int32_t, int32_t> ParseVersion(const std::string& text);

// Whether `published` is newer than `local` by major, then minor. Throws VersionError.
bool IsNewerVersion(const std::string& published, const std::string& local);

}  // namespace CLIENT
