/*
 * Checks the Windows-style version API built on version records. GetFileVersionInfoSize and
 * GetFileVersionInfo make a block from a file, and VerQueryValue looks values up in it by
 * backslash path. Resources come from make_version_resource_record, from bare make_version_record
 * entries, or from the build's fixture library.
 */
#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/version_record.h"
#include "temp_registry.h"

namespace {

std::string Query(const std::vector<uint8_t>& block, const std::string& sub, bool* found = nullptr) {
  const void* p = nullptr;
  uint32_t len = 0;
  bool ok = platform::VerQueryValue(block.data(), sub, &p, &len);
  if (found) *found = ok;
  // The value is len bytes starting at p, so string values come back with their terminating NUL.
  return ok ? std::string(static_cast<const char*>(p), len) : std::string();
}

std::vector<uint8_t> Block(const std::string& path) {
  uint32_t size = platform::GetFileVersionInfoSize(path);
  std::vector<uint8_t> block(size);
  // The block is sized by the first call and filled by the second; an empty vector means either
  // call failed.
  if (size == 0 || !platform::GetFileVersionInfo(path, size, block.data())) block.clear();
  return block;
}

TEST(VersionResource, WrittenAndRead) {
  TempRegistry tmp;
  const uint16_t file[4] = {1, 2, 3, 4}, product[4] = {3, 0, 0, 3};
  platform::VersionResource res;
  res.fixed = platform::make_fixed_file_info(file, product);
  // Each translation is stored as two little-endian 16-bit words, language then code page, so
  // Translation reads back as 04 08 b0 04.
  res.translations = {{0x0804, 0x04b0}};
  res.strings = {{"080404b0", "ProductVersion", "3, 0, 0, 3"}};
  const std::string path = tmp.dir() + "/module";
  std::ofstream(path, std::ios::binary)
      << "junk" << platform::make_version_resource_record(res, {{"ProductVersion", "plain"}}) << "tail";

  std::string plain;
  ASSERT_TRUE(platform::read_version_record(path, "ProductVersion", plain));
  EXPECT_EQ(plain, "plain");  // the record's own entries stay readable

  std::vector<uint8_t> block = Block(path);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(Query(block, "\\"), std::string(reinterpret_cast<const char*>(res.fixed.data()), 52));
  EXPECT_EQ(Query(block, "\\VarFileInfo\\Translation"), std::string("\x04\x08\xb0\x04", 4));
  // Case is ignored in both the translation key and the value name. The 10 characters come back
  // with their NUL: 11 bytes.
  EXPECT_EQ(Query(block, "\\StringFileInfo\\080404B0\\productversion"), std::string("3, 0, 0, 3\0", 11));
  bool found = true;
  Query(block, "\\StringFileInfo\\000004e4\\ProductVersion", &found);
  EXPECT_FALSE(found);
  // Lookups fail for a path without a leading backslash and for a translation block that is not in
  // the resource.
  Query(block, "ProductVersion", &found);
  EXPECT_FALSE(found);
  // Signature, structure version, file version 1.2.3.4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(res.fixed.data()), 16),
            std::string("\xbd\x04\xef\xfe\x00\x00\x01\x00\x02\x00\x01\x00\x04\x00\x03\x00", 16));

  std::vector<uint8_t> small(block.size() - 1);
  // The size argument must cover the whole block: one byte less than GetFileVersionInfoSize
  // reported makes the call fail.
  EXPECT_FALSE(platform::GetFileVersionInfo(path, uint32_t(small.size()), small.data()));
}

TEST(VersionResource, FilesWithoutOne) {
  TempRegistry tmp;
  const std::string plain = tmp.dir() + "/plain";
  std::ofstream(plain, std::ios::binary) << platform::make_version_record({{"ProductVersion", "1"}});
  // A record without version-resource entries yields no block: size 0, the same as for a missing
  // file.
  EXPECT_EQ(platform::GetFileVersionInfoSize(plain), 0u);
  EXPECT_EQ(platform::GetFileVersionInfoSize(tmp.dir() + "/missing"), 0u);
  // A malformed fixed block is left out; the strings stay.
  const std::string bad = tmp.dir() + "/bad";
  std::ofstream(bad, std::ios::binary) << platform::make_version_record(
      {{"\\", "zz"}, {"\\StringFileInfo\\000004e4\\ProductVersion", "5"}});
  // The string entry, keyed by its full query path, is still found, although the malformed fixed
  // entry was dropped.
  std::vector<uint8_t> block = Block(bad);
  ASSERT_FALSE(block.empty());
  bool found = true;
  Query(block, "\\", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(Query(block, "\\StringFileInfo\\000004e4\\ProductVersion"), std::string("5\0", 2));
}

TEST(VersionResource, EmbeddedByTheBuild) {
  const std::string path = platform::program_folder() + "/libplatform_version_fixture.so";
  std::vector<uint8_t> block = Block(path);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(Query(block, "\\VarFileInfo\\Translation"), std::string("\x04\x08\xb0\x04", 4));
  EXPECT_EQ(Query(block, "\\StringFileInfo\\080404b0\\ProductVersion"), std::string("77\0", 3));
  EXPECT_EQ(Query(block, "\\StringFileInfo\\080404b0\\FileVersion"), std::string("1.2.3.4\0", 8));
  std::string fixed = Query(block, "\\");
  ASSERT_EQ(fixed.size(), 52u);
  // Signature; file version 1.2.3.4; product version 77.0.0.0; a library's file type.
  EXPECT_EQ(fixed.substr(0, 4), std::string("\xbd\x04\xef\xfe", 4));
  EXPECT_EQ(fixed.substr(8, 8), std::string("\x02\x00\x01\x00\x04\x00\x03\x00", 8));
  EXPECT_EQ(fixed.substr(16, 8), std::string("\x00\x00\x4d\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(fixed.substr(36, 4), std::string("\x02\x00\x00\x00", 4));
}

}  // namespace
