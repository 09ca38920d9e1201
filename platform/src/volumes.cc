#include "platform/volumes.h"

#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>

namespace platform {

namespace {

// mountinfo escapes blanks and backslashes as octal.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out += char(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<FixedVolume> fixed_volumes() {
  std::vector<FixedVolume> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // id parent major:minor root mount options [optional...] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount, options, f;
    if (!(fields >> id >> parent >> devno >> root >> mount >> options)) continue;
    while (fields >> f && f != "-") {
    }
    std::string fstype, source;
    if (!(fields >> fstype >> source)) continue;
    // Local block devices only: the source names a device node.
    if (source.rfind("/dev/", 0) != 0 || source.rfind("/dev/loop", 0) == 0) continue;
    mount = unescape(mount);
    if (!seen.insert(mount).second) continue;
    struct statvfs st;
    if (::statvfs(mount.c_str(), &st) != 0) continue;
    out.push_back({mount, uint64_t(st.f_bfree) * uint64_t(st.f_frsize)});
  }
  return out;
}

}  // namespace platform
