#pragma once
// Installs a downloaded self-update package: unpacks it beside the library and, when it holds a
// really newer "new_version.dll", swaps that in under the library's name. Runs on the self-update
// worker; the running process keeps its mapping of the old file, a new process loads the new one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/update_signature.h"

namespace livepeer {

struct install_job {
  std::string library_path;  // the library to replace
  int32_t offered_version = 0;  // the page's "core_version": names the zip
  std::string package;  // its bytes
  std::optional<update_key> key;  // set: `signature` must verify over `package`
  std::string signature;
};

// The file operations an installation uses, replaceable so that tests can make one fail.
struct install_env {
  std::function<int(const char* from, const char* to)> rename;
};

// "" once the new library stands under the library's name; otherwise the step that failed:
// "signature", "version" (a version could not be read), "write", "unzip", "not newer", "swap".
// Nothing is written before the signature verified. In the swap the library path always names a
// complete library: the new file is synced, the old one kept as "<library>.<installed version>"
// (a hard link, else a copy), then one rename puts the new file in place and the folder is synced.
std::string install_package(const install_job& job, const install_env& env = {});

}  // namespace livepeer
