/*
 * Resolves per-user and shared data folders from environment variables with fallbacks, and turns
 * tails written with Windows separators into POSIX paths. join_path appends such a tail to a
 * folder, and create_folders can then make the result on disk one level at a time.
 */
#include "platform/shell_folders.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Falls back from HOME to the password database entry, then to "/tmp" when neither gives a folder.
std::string home_folder() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string app_data_folder() {
  std::string v = env("ORVO_APPDATA");
  if (v.empty()) v = env("XDG_DATA_HOME");
  if (v.empty()) v = home_folder() + "/.local/share";
  return strip_trailing_slashes(v);
}

std::string common_app_data_folder() {
  std::string v = env("ORVO_COMMON_APPDATA");
  return v.empty() ? app_data_folder() : strip_trailing_slashes(v);
}

// Leading separators are dropped so the tail never reads as absolute: "\\Orvo\\cfg" becomes
// "Orvo/cfg", and a tail of separators only becomes empty.
std::string path_tail(const std::string& windows_tail) {
  size_t start = windows_tail.find_first_not_of("\\/");
  if (start == std::string::npos) return std::string();
  std::string out = windows_tail.substr(start);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string join_path(const std::string& folder, const std::string& windows_tail) {
  std::string tail = path_tail(windows_tail);
  if (folder.empty()) return tail;
  if (folder.back() == '/') return folder + tail;
  return folder + "/" + tail;
}

bool create_folders(const std::string& path) {
  if (path.empty()) return false;
  std::string p = strip_trailing_slashes(path);
  // Each prefix that ends before a slash is made in turn, then the whole path, so "/a/b" tries
  // "/a" and then "/a/b". Starting at 1 avoids an empty prefix before a leading slash. EEXIST
  // passes, so the final is_dir check is what catches a file already standing at the path.
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    if (pos != p.size() && p[pos] != '/') continue;
    std::string part = p.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return is_dir(p);
}

}  // namespace platform
