#include "cache_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/profile.h"

namespace vaclient {

namespace {

constexpr const char* kFolderName = "OrvoP2SP";

bool is_directory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// An existing directory, or one made now; an existing file of another kind is not usable.
bool usable(const std::string& path) {
  if (exists(path)) return is_directory(path);
  return create_cache_folder(path);
}

}  // namespace

bool create_cache_folder(const std::string& path) {
  // The owner gets full access; the folder is never opened to everyone.
  if (::mkdir(path.c_str(), 0700) != 0) {
    platform::debug_printf("cache folder %s not created: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

std::optional<std::string> choose_cache_folder(const CacheFolderPlace& place) {
  std::string candidate =
      platform::GetPrivateProfileString("PATH", "OrvoP2SP_path", "", place.ini_path);
  if (candidate.size() > kMaxIniPath || !is_directory(candidate)) {
    const platform::FixedVolume* best = nullptr;
    std::vector<platform::FixedVolume> volumes = place.volumes ? place.volumes()
                                                               : std::vector<platform::FixedVolume>{};
    for (const auto& v : volumes) {
      if (v.mount_path.empty()) continue;
      // Strictly greater: the first of equals wins.
      if (!best || v.total_free_bytes > best->total_free_bytes) best = &v;
    }
    candidate = best ? join(best->mount_path, kFolderName) : join(place.home, kFolderName);
  }
  if (usable(candidate)) {
    if (!platform::WritePrivateProfileString("PATH", "OrvoP2SP_path", candidate, place.ini_path))
      platform::debug_printf("cache folder not written to %s\n", place.ini_path.c_str());
    return candidate;
  }
  const std::string fallback = join(place.home, kFolderName);
  if (!place.home.empty() && usable(fallback)) return fallback;
  // The drive root would be the user's home itself: better no accelerator than a cache there.
  platform::debug_printf("no usable cache folder: neither %s nor %s\n", candidate.c_str(),
                         fallback.c_str());
  return std::nullopt;
}

}  // namespace vaclient
