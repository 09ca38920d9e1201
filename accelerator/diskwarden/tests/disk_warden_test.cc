#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk_warden.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

std::string hex_name(int n, const char* tail = ".flv") {
  char buf[64];
  snprintf(buf, sizeof buf, "%032x%s", n, tail);
  return buf;
}

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/diskwarden_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

  // A sparse file: counts in full, takes no space. Creation order must be visible in the time
  // stamps, and file times tick coarsely (a scheduler tick), so a file that shares its
  // predecessor's stamp is made again a little later.
  void file(const std::string& name, uint64_t size) {
    const std::string path = path_ + "/" + name;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ASSERT_GE(fd, 0) << name;
      ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
      ::close(fd);
      int64_t stamp = creation_ns(path);
      if (stamp > last_stamp_) {
        last_stamp_ = stamp;
        return;
      }
      ::unlink(path.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the file times never moved on: " << name;
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return ::lstat((path_ + "/" + name).c_str(), &st) == 0;
  }

 private:
  // The stamp the trimmer orders by: birth time where the file system keeps one, else mtime.
  static int64_t creation_ns(const std::string& path) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0)
      return 0;
    const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  std::string path_;
  int64_t last_stamp_ = 0;
};

// Free space as the test says: a base, plus (when `grows`) what the deletions gave back. Every
// query records which of the watched files still exist, so the order of deletions shows.
struct FreeSpace {
  uint64_t base = 0;
  bool grows = false;
  const TempFolder* folder = nullptr;
  std::vector<std::string> watched;
  uint64_t watched_bytes = 0;
  std::vector<std::set<std::string>> snapshots;

  CDiskWarden::free_space_fn fn() {
    return [this](const std::string&) {
      std::set<std::string> left;
      uint64_t gone = 0;
      for (const std::string& n : watched)
        if (folder->exists(n)) left.insert(n);
      snapshots.push_back(left);
      if (grows) {
        uint64_t present = 0;
        for (const std::string& n : left) {
          struct stat st;
          if (::stat((folder->path() + "/" + n).c_str(), &st) == 0) present += uint64_t(st.st_size);
        }
        gone = watched_bytes - present;
      }
      return base + gone;
    };
  }
};

TEST(DiskWarden, CacheFileNames) {
  struct {
    std::string name;
    bool cache;
  } cases[] = {
      {hex_name(1), true},
      {hex_name(2, ".flv.core.tmp"), true},
      {hex_name(3, "(2).flv"), true},
      {hex_name(4, "(12).flv.core.tmp"), true},
      {hex_name(5, "().flv"), false},
      {hex_name(6, "(x).flv"), false},
      {hex_name(7, ".flv.bak"), false},
      {hex_name(8, ".mp4"), false},
      {"0123456789ABCDEF0123456789abcdef.flv", false},
      {"0123456789abcdef0123456789abcde.flv", false},
      {"notes.txt", false},
      {".", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CDiskWarden::is_cache_file_name(c.name), c.cache) << c.name;
}

TEST(DiskWarden, ExactlyAtTheLimitWithEnoughFreeDeletesNothing) {
  TempFolder dir;
  // 1548 MiB in all.
  dir.file(hex_name(1), 1000 * MiB);
  dir.file(hex_name(2), 540 * MiB);
  dir.file(hex_name(3), 8 * MiB);
  CDiskWarden w([](const std::string&) { return 600 * MiB; });
  w.SetFolder(dir.path().c_str());
  w.Scan();
  EXPECT_TRUE(w.CheckAndTrim());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(dir.exists(hex_name(i)));
  EXPECT_EQ(w.entries().size(), 5u);  // with "." and ".."
}

TEST(DiskWarden, SmallFilesLargestFirstThenOldest) {
  TempFolder dir;
  // Oldest first on disk: two 12 MiB files, then the big ones, then 3 and 8 MiB files mixed.
  std::vector<std::string> twelve = {hex_name(0x12a), hex_name(0x12b)};
  std::vector<std::string> big, eight, three;
  for (const auto& n : twelve) dir.file(n, 12 * MiB);
  for (int i = 0; i < 13; ++i) {
    big.push_back(hex_name(0x100 + i, ".flv.core.tmp"));
    dir.file(big.back(), 100 * MiB);
  }
  big.push_back(hex_name(0x200));
  dir.file(big.back(), 220 * MiB);
  for (int i = 0; i < 4; ++i) {
    three.push_back(hex_name(0x30 + i));
    dir.file(three.back(), 3 * MiB);
    eight.push_back(hex_name(0x80 + i));
    dir.file(eight.back(), 8 * MiB);
  }
  dir.file(hex_name(0x999, "(1).flv"), 12 * MiB);
  // 24 + 1300 + 220 + 12 + 32 + 12 = 1600 MiB: 52 MiB and a bit have to go.
  FreeSpace fs;
  fs.base = 10000 * MiB;
  fs.folder = &dir;
  fs.watched = eight;
  fs.watched.insert(fs.watched.end(), three.begin(), three.end());
  CDiskWarden w(fs.fn());
  w.SetFolder(dir.path().c_str());
  w.Scan();
  EXPECT_FALSE(w.entries().empty());
  EXPECT_TRUE(w.CheckAndTrim());

  for (const auto& n : eight) EXPECT_FALSE(dir.exists(n)) << n;
  for (const auto& n : three) EXPECT_FALSE(dir.exists(n)) << n;
  // Pass B took the oldest file, a 12 MiB one, and that was enough (1600 - 44 - 12 < 1548).
  EXPECT_FALSE(dir.exists(twelve[0]));
  EXPECT_TRUE(dir.exists(twelve[1]));
  EXPECT_TRUE(dir.exists(hex_name(0x999, "(1).flv")));
  for (const auto& n : big) EXPECT_TRUE(dir.exists(n)) << n;

  // Every 8 MiB file went before the first 3 MiB file.
  ASSERT_GE(fs.snapshots.size(), 9u);
  for (const auto& snap : fs.snapshots) {
    bool any_three_gone = false, any_eight_left = false;
    for (const auto& n : three) any_three_gone |= !snap.count(n);
    for (const auto& n : eight) any_eight_left |= snap.count(n) > 0;
    EXPECT_FALSE(any_three_gone && any_eight_left);
  }
}

TEST(DiskWarden, LowFreeSpaceDeletesEveryCacheFileAndKeepsTheRest) {
  TempFolder dir;
  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0700), 0);
  dir.file("notes.txt", 1 * MiB);
  std::vector<std::string> cache;
  for (int i = 0; i < 5; ++i) {
    cache.push_back(hex_name(i, i % 2 ? ".flv" : ".flv.core.tmp"));
    dir.file(cache.back(), 10 * MiB);
  }
  FreeSpace fs;
  fs.base = 400 * MiB;
  fs.grows = true;
  fs.folder = &dir;
  fs.watched = cache;
  fs.watched_bytes = 50 * MiB;
  CDiskWarden w(fs.fn());
  w.SetFolder(dir.path().c_str());
  w.Scan();
  EXPECT_FALSE(w.CheckAndTrim());  // 450 MiB free is still too little
  for (const auto& n : cache) EXPECT_FALSE(dir.exists(n)) << n;
  EXPECT_TRUE(dir.exists("notes.txt"));
  EXPECT_TRUE(dir.exists("sub"));
  std::set<std::string> left;
  for (const auto& e : w.entries()) left.insert(e.name);
  EXPECT_EQ(left, (std::set<std::string>{".", "..", "notes.txt", "sub"}));
}

TEST(DiskWarden, OtherEntriesCountButAreNeverDeleted) {
  TempFolder dir;
  ASSERT_EQ(::mkdir((dir.path() + "/" + hex_name(7)).c_str(), 0700), 0);  // a folder named like a file
  dir.file("notes.txt", 1600 * MiB);
  dir.file(hex_name(1), 5 * MiB);
  dir.file(hex_name(2), 50 * MiB);
  ASSERT_EQ(::symlink((dir.path() + "/notes.txt").c_str(), (dir.path() + "/" + hex_name(3)).c_str()), 0);
  CDiskWarden w([](const std::string&) { return 10000 * MiB; });
  w.SetFolder(dir.path().c_str());
  w.Scan();
  EXPECT_FALSE(w.CheckAndTrim());
  EXPECT_FALSE(dir.exists(hex_name(1)));
  EXPECT_FALSE(dir.exists(hex_name(2)));
  EXPECT_TRUE(dir.exists("notes.txt"));
  EXPECT_TRUE(dir.exists(hex_name(7)));
  EXPECT_TRUE(dir.exists(hex_name(3)));
  for (const auto& e : w.entries()) {
    if (e.name == hex_name(7)) {
      EXPECT_EQ(e.size, 0u);  // folders count as 0
    }
  }
}

TEST(DiskWarden, MissingFolderReactsOnlyToLowFreeSpace) {
  TempFolder dir;
  std::string missing = dir.path() + "/not/there";
  uint64_t free = 10000 * MiB;
  CDiskWarden w([&free](const std::string&) { return free; });
  w.SetFolder(missing.c_str());
  w.Scan();
  EXPECT_TRUE(w.entries().empty());
  EXPECT_TRUE(w.CheckAndTrim());
  free = 100 * MiB;
  EXPECT_FALSE(w.CheckAndTrim());
}

TEST(DiskWarden, RealFreeSpaceOfTheFolderAndOfAMissingOne) {
  TempFolder dir;
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  uint64_t expected = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  auto near = [expected](uint64_t v) {
    uint64_t d = v > expected ? v - expected : expected - v;
    return d < 256 * MiB;  // other writers on the same disk
  };
  EXPECT_TRUE(near(CDiskWarden::statvfs_free_space(dir.path())));
  EXPECT_TRUE(near(CDiskWarden::statvfs_free_space(dir.path() + "/a/b/c")));
  EXPECT_TRUE(near(CDiskWarden::statvfs_free_space(dir.path() + "/")));

  // With the real provider: a small cache on a disk with room is left alone.
  dir.file(hex_name(1), 3 * MiB);
  CDiskWarden w;
  w.SetFolder(dir.path().c_str());
  w.Scan();
  if (expected > 600 * MiB) {
    EXPECT_TRUE(w.CheckAndTrim());
    EXPECT_TRUE(dir.exists(hex_name(1)));
  }
}

}  // namespace
