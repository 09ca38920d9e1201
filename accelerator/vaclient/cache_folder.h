#pragma once
// Choosing the cache folder: the settings file's value when it names a directory, else
// "OrvoP2SP" on the fixed volume with the most free bytes, else $HOME/OrvoP2SP.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.h"

namespace vaclient {

constexpr size_t kMaxIniPath = 259;

struct CacheFolderPlace {
  std::string ini_path;  // "Orvo.ini"; its folder exists
  std::string home;      // stands for "C:\"
  std::function<std::vector<platform::FixedVolume>()> volumes = platform::fixed_volumes;
};

// Creates one folder, owner-only. True only when mkdir itself succeeded.
bool create_cache_folder(const std::string& path);

// The folder to use, or empty when neither the candidate nor $HOME/OrvoP2SP can be used (the
// reason is logged). Only a usable candidate is written to the settings file.
std::optional<std::string> choose_cache_folder(const CacheFolderPlace& place);

}  // namespace vaclient
