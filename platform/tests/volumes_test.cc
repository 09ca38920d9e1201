#include <gtest/gtest.h>

#include "platform/volumes.h"

namespace {

// The machine's own volumes: only their shape can be checked.
TEST(FixedVolumes, MountPathsAreAbsoluteAndUnique) {
  auto volumes = platform::fixed_volumes();
  for (size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(volumes[i].mount_path.front(), '/');
    for (size_t j = 0; j < i; ++j) EXPECT_NE(volumes[i].mount_path, volumes[j].mount_path);
  }
}

}  // namespace
