#pragma once
// Fixed volumes, as GetLogicalDriveStrings + GetDriveType + GetDiskFreeSpaceEx gave them: the local
// block-device mounts of /proc/self/mountinfo, in its order.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct FixedVolume {
  std::string mount_path;       // no trailing '/' except for "/" itself
  uint64_t total_free_bytes;    // f_bfree * f_frsize: the volume's, not the caller's quota
};

std::vector<FixedVolume> fixed_volumes();

}  // namespace platform
