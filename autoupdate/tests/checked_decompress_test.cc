/*
 * Tests CheckedDecompress: the name rule on its own, an archive whose member names use backslashes
 * and include names that leave the output folder, and a zip64 record that claims more bytes than
 * the file has. The archives come from update_test::make_site, built from a JSON description.
 */
#include "checked_decompress.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "update_test_support.h"

namespace {

using OrvoAutoUpdateCore::CheckedDecompress;
using OrvoAutoUpdateCore::IsContainedName;

// The rule on its own: Poco's own check of entry names would hide a broken one.
TEST(CheckedDecompress, NameRule) {
  // ".." inside a part ("..x", "a/..b") passes; a whole ".." part, an empty name, a leading
  // separator, a drive prefix or an embedded NUL fails.
  const std::pair<std::string, bool> cases[] = {
      {"a.dll", true},      {"sub/x.dat", true},
      {"sub\\x.dat", true}, {"dir/", true},
      {"..x/y..", true},    {"a/..b", true},
      {"./a", true},        {"c:", false},
      {"", false},          {"..", false},
      {"../e", false},      {"..\\e", false},
      {"a/../../e", false}, {"a\\..\\..\\e", false},
      {"a/..", false},      {"../d/", false},
      {"/abs", false},      {"\\abs", false},
      {"C:/e", false},      {"c:e", false},
      {"Z:\\e", false},     {std::string("a\0/../e", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsContainedName(c.first), c.second) << c.first;
}

// Gathers each unpacker error as "name: message".
class Collector {
 public:
  void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& e) {
    errors.push_back(e.first.getFileName() + ": " + e.second);
  }
  std::vector<std::string> errors;
};

TEST(CheckedDecompress, BackslashNamesAndRefusedOnes) {
  update_test::temp_folder work;
  // The "backslash" archive stores its member names with backslashes, as the expected errors show.
  ASSERT_TRUE(update_test::make_site(work.path(), R"({"site": ")" + work.path() +
                                                      R"(/site", "program": ")" + work.path() +
                                                      R"(/program", "entries": [
        {"name": "a.zip", "backslash": true, "members": [["sub/x.dat", "X"], ["../e", "E"], ["d/", ""],
                                                         ["a/b//c", "C"], ["top.txt", "T"]]}]})"));
  const std::string out = work.path() + "/out/";
  std::ifstream in(work.path() + "/site/a.zip", std::ios::binary);
  CheckedDecompress unzip(in, Poco::Path(out));
  Collector c;
  unzip.EError += Poco::delegate(&c, &Collector::OnError);
  unzip.decompressAllFiles();
  unzip.EError -= Poco::delegate(&c, &Collector::OnError);
  // The name with a doubled separator is refused along with "../e"; the other members are still
  // unpacked.
  EXPECT_EQ(c.errors, (std::vector<std::string>{"..\\e: the entry name leaves its folder",
                                                "a\\b\\\\c: the entry name leaves its folder"}));
  EXPECT_EQ(update_test::read_file(out + "sub/x.dat"), "X");
  EXPECT_EQ(update_test::read_file(out + "top.txt"), "T");
  // Only written files appear, with "/" separators: not the folder "d/" and not the refused
  // members.
  EXPECT_EQ(unzip.mapping(), (std::vector<std::string>{"sub/x.dat", "top.txt"}));
  // "../e" would have landed here, one level above the output folder.
  EXPECT_FALSE(std::filesystem::exists(work.path() + "/e"));
  // A folder member is created though it is not in mapping().
  EXPECT_TRUE(std::filesystem::is_directory(out + "d"));
}

// A zip64 end record that names far more bytes than the file holds: Poco would allocate and copy
// that many.
TEST(CheckedDecompress, Zip64RecordNamingMoreThanTheFileHolds) {
  update_test::temp_folder work;
  ASSERT_TRUE(update_test::make_site(
      work.path(),
      R"({"site": ")" + work.path() + R"(/site", "program": ")" + work.path() +
          R"(/program", "entries": [{"name": "a.zip", "members": [["a.dll", "A"]]}]})"));
  std::string zip = update_test::read_file(work.path() + "/site/a.zip");
  // Before the central directory, where Poco's walk meets it.
  const size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // The record is placed where the unpacker's walk meets it before the central directory.
  zip.insert(central,
             std::string("PK\x06\x06") + std::string(7, '\x06') + '\x00' + std::string(60, '\0'));
  update_test::write_file(work.path() + "/big.zip", zip);
  OrvoAutoUpdateCore::ArchiveFile file;
  ASSERT_TRUE(file.open(work.path() + "/big.zip", std::ios::in | std::ios::binary));
  std::istream in(&file);
  CheckedDecompress unzip(in, Poco::Path(work.path() + "/out/"));
  // An exception is allowed; the test requires only that the member before the record was still
  // unpacked.
  try {
    unzip.decompressAllFiles();
  } catch (const Poco::Exception&) {
  }
  EXPECT_EQ(update_test::read_file(work.path() + "/out/a.dll"), "A");
}

}  // namespace
