/*
 * Tests rename_no_replace, which moves a name only onto a free target and returns 0 or an errno
 * value. Each table row sets up a source and a target with make, runs the move and reads both
 * names back with state. A name is either absent, a symbolic link or a file's bytes. Every row
 * runs through folder descriptors and through absolute paths. It runs under each
 * ScopedFlaglessRename setting, which can make renameat2 fail with EINVAL or ENOSYS.
 */
#include "platform/rename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "flagless_rename.h"
#include "temp_dir.h"

namespace {

// A name as the table writes it: "" nothing, "-> x" a symbolic link to x, else a file's bytes.
std::string state(const std::string& path) {
  // lstat looks at a link itself, so a link is reported as a link even when its target is missing.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    // readlink does not add a terminator, so only the n bytes returned are used; a failed call
    // gives "-> ".
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return "-> " + std::string(target, n > 0 ? size_t(n) : 0);
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool make(const std::string& path, const std::string& as) {
  // An empty description leaves the name absent.
  if (as.empty()) return true;
  // The target of the link is the text after the three-character "-> " prefix.
  if (as.rfind("-> ", 0) == 0) return ::symlink(as.c_str() + 3, path.c_str()) == 0;
  std::ofstream out(path, std::ios::binary);
  out << as;
  return bool(out);
}

// Each case from one folder into another, through folder descriptors and through absolute paths,
// with the system's renameat2 and on file systems without the flag, where the fallback links.
TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  const struct {
    const char* what;
    const char* source;
    const char* target;
    int result;
    const char* source_after;
    const char* target_after;
  } cases[] = {
      {"onto a free name", "new", "", 0, "", "new"},
      {"onto a taken name", "new", "old", EEXIST, "new", "old"},
      // "pointee" beside the source holds "pointed": a followed link would move its bytes.
      {"a symbolic link", "-> pointee", "", 0, "", "-> pointee"},
      {"a dangling symbolic link", "-> nowhere", "", 0, "", "-> nowhere"},
      {"a symbolic link onto a taken name", "-> pointee", "old", EEXIST, "-> pointee", "old"},
      {"onto a symbolic link", "new", "-> nowhere", EEXIST, "new", "-> nowhere"},
      {"a missing source", "", "", ENOENT, "", ""},
  };
  const struct {
    const char* what;
    int error;
  } systems[] = {{"renameat2", 0}, {"renameat2 gives EINVAL", EINVAL}, {"renameat2 gives ENOSYS", ENOSYS}};
  for (const auto& system : systems) {
    for (const bool through_folders : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(system.what) + (through_folders ? ", folders: " : ", paths: ") + c.what);
        TempDir dir;
        const std::string from = dir / "from", to = dir / "to";
        ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
        ASSERT_TRUE(make(from + "/pointee", "pointed"));
        ASSERT_TRUE(make(from + "/a", c.source));
        ASSERT_TRUE(make(to + "/b", c.target));
        const int from_dir = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int to_dir = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(from_dir, 0);
        ASSERT_GE(to_dir, 0);
        int result;
        {
          ScopedFlaglessRename flagless(system.error);
          result = through_folders
                       ? platform::rename_no_replace(from_dir, "a", to_dir, "b")
                       : platform::rename_no_replace(AT_FDCWD, (from + "/a").c_str(), AT_FDCWD, (to + "/b").c_str());
          // With a forced error the flagless path counts exactly one call; with 0 it counts none.
          EXPECT_EQ(ScopedFlaglessRename::calls(), system.error ? 1 : 0);
        }
        ::close(from_dir);
        ::close(to_dir);
        // The cases expect EEXIST even onto a dangling link, and ENOENT when the source is absent;
        // a refused move leaves both names unchanged.
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(state(from + "/a"), c.source_after);
        EXPECT_EQ(state(to + "/b"), c.target_after);
        // The pointee is unchanged after every case, including the moves of a link that points to
        // it.
        EXPECT_EQ(state(from + "/pointee"), "pointed");
      }
    }
  }
}

}  // namespace
