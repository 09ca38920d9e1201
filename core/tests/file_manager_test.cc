// The minimal cache store: a sparse partial file per video, renamed once complete.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "file_manager.h"
#include "servers.h"
#include "shared/md5.h"

namespace core_testing {
namespace {

TEST(FileManager, WritesReadsCompletesAndRemoves) {
  temp_folder folder;
  file_manager files;
  files.start(folder.path() + "/");
  std::string name = "abc.flv";
  const std::string tmp = folder.path() + "/abc.flv.core.tmp";
  rid id;
  uint8_t buffer[16];
  int32_t got = -1;
  // Nothing there yet: true with 0 bytes.
  EXPECT_TRUE(files.read(name, id, 0, buffer, sizeof buffer, got));
  EXPECT_EQ(got, 0);

  const std::string second(8, 'b');
  files.write(name, id, 1000000, reinterpret_cast<const uint8_t*>(second.data()), 8, 2000000);
  files.write(name, id, 0, reinterpret_cast<const uint8_t*>("aaaa"), 4, 2000000);
  EXPECT_EQ(std::filesystem::file_size(tmp), 1000008u);
  EXPECT_TRUE(files.read(name, id, 999998, buffer, sizeof buffer, got));
  ASSERT_EQ(got, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), std::string(2, '\0') + second);
  EXPECT_TRUE(files.read(name, id, 5000000, buffer, sizeof buffer, got));
  EXPECT_EQ(got, 0);

  // Complete: the file takes its name, an empty rid becomes the content's MD5, reads go on.
  files.complete(name, id);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  const std::string content = read_file(folder.path() + "/abc.flv");
  ASSERT_EQ(content.size(), 1000008u);
  uint8_t digest[16];
  orvo::md5(content.data(), content.size(), digest);
  EXPECT_EQ(std::memcmp(id.bytes, digest, 16), 0);
  EXPECT_TRUE(files.read(name, id, 0, buffer, 4, got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size_t(got)), "aaaa");
  // A known rid stays.
  std::string other = "def.flv";
  files.write(other, id, 0, reinterpret_cast<const uint8_t*>("x"), 1, 1);
  rid kept;
  kept.bytes[0] = 7;
  files.complete(other, kept);
  EXPECT_EQ(kept.bytes[0], 7);
  EXPECT_EQ(kept.bytes[1], 0);

  // remove drops only a partial file.
  std::string partial = "ghi.flv";
  files.write(partial, id, 0, reinterpret_cast<const uint8_t*>("x"), 1, 1);
  files.remove(partial);
  files.remove(name);
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/ghi.flv.core.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() + "/abc.flv"));
  EXPECT_FALSE(files.has_data(id, 0, 0));
}

TEST(FileManager, NamesThatLeaveTheFolderAreRefused) {
  temp_folder folder;
  std::filesystem::create_directories(folder.path() + "/inner");
  file_manager files;
  files.start(folder.path() + "/inner/");
  rid id;
  for (std::string name : {"../escape.flv", "a/b.flv", "/tmp/x.flv", "..", ""}) {
    files.write(name, id, 0, reinterpret_cast<const uint8_t*>("x"), 1, 1);
    uint8_t b;
    int32_t got = -1;
    EXPECT_TRUE(files.read(name, id, 0, &b, 1, got)) << name;
    EXPECT_EQ(got, 0) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/escape.flv.core.tmp"));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() + "/inner"));
}

}  // namespace
}  // namespace core_testing
