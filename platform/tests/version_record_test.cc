/*
 * Checks read_version_record on files written into a temporary folder and on two built libraries.
 * A record is the 9-byte kMagic, then NUL-terminated key and value pairs, then one more NUL, and
 * rec and pair build exactly that. The table covers where a record sits, its size limit and its
 * broken forms. The last two tests check that reading never loads a library and that
 * libplatform.so carries no magic.
 */
#include "platform/version_record.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/library.h"
#include "temp_registry.h"

namespace {

using platform::read_version_record;

const std::string kMagic("ORVOVREC\x01", 9);

std::string rec(const std::string& pairs) { return kMagic + pairs + std::string(1, '\0'); }
std::string pair(const std::string& k, const std::string& v) {
  return k + std::string(1, '\0') + v + std::string(1, '\0');
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(VersionRecord, ReadsRecordsFromFiles) {
  TempRegistry tmp;  // only for its folder
  // These 22 bytes end in the magic's first eight bytes without its ninth, so a near match must
  // not start a record.
  const std::string junk("\x7f" "ELF\x00\x01garbage ORVOVREC", 22);
  const std::string good = rec(pair("ProductVersion", "22") + pair("FileVersion", "1.0.0.3"));
  // The record beyond the magic may take 10,240 bytes, its last NUL included.
  const std::string fits = rec(pair("ProductVersion", std::string(10240 - 17, '9')));
  // Beyond the magic, a pair costs 14 key bytes, two NULs and the value, and the closing NUL adds
  // one. So fits takes 17 + (10240 - 17) = 10240 bytes, and too_long takes 10241.
  const std::string too_long = rec(pair("ProductVersion", std::string(10240 - 16, '9')));
  const struct {
    const char* what;
    std::string content;
    const char* key;
    bool found;
    std::string value;
  } cases[] = {
      {"between other bytes", junk + good + junk, "ProductVersion", true, "22"},
      {"second key", junk + good, "FileVersion", true, "1.0.0.3"},
      {"absent key", good, "CompanyName", false, ""},
      {"empty value", rec(pair("ProductVersion", "")), "ProductVersion", true, ""},
      {"at the very start", good, "ProductVersion", true, "22"},
      {"malformed first, good later",
       kMagic + "ProductVersion" + std::string(11000, 'x') + good, "ProductVersion", true, "22"},
      {"first well-formed one counts",
       rec(pair("FileVersion", "1")) + rec(pair("ProductVersion", "5")), "ProductVersion", false, ""},
      {"fits the limit exactly", fits, "ProductVersion", true, std::string(10240 - 17, '9')},
      {"one byte over the limit", too_long, "ProductVersion", false, ""},
      {"truncated after a key", kMagic + "ProductVersion" + std::string(1, '\0'), "ProductVersion", false, ""},
      {"no end marker", kMagic + pair("ProductVersion", "22"), "ProductVersion", false, ""},
      {"magic at the end", junk + kMagic, "ProductVersion", false, ""},
      {"no record", junk, "ProductVersion", false, ""},
      {"empty file", "", "ProductVersion", false, ""},
  };
  // The malformed row runs 11000 bytes past the magic with no NUL, so the reader must drop it and
  // keep scanning. The "first well-formed" row shows that only the first complete record is
  // searched: a key found only in a later record is reported as absent.
  for (const auto& c : cases) {
    const std::string path = tmp.dir() + "/module.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    std::string value = "unchanged";
    EXPECT_EQ(read_version_record(path, c.key, value), c.found) << c.what;
    // value is compared only on found rows; what a miss leaves in it is not checked.
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.what;
    }
  }
  std::string value;
  EXPECT_FALSE(read_version_record(tmp.dir() + "/missing.bin", "ProductVersion", value));
  // A folder is refused just like a missing file.
  EXPECT_FALSE(read_version_record(tmp.dir(), "ProductVersion", value));
}

TEST(VersionRecord, ReadsAnEmbeddedRecordWithoutLoadingTheLibrary) {
  const std::string path = platform::program_folder() + "/libplatform_version_fixture.so";
  // With RTLD_NOLOAD, dlopen gives a handle only for a library that is already loaded. A null
  // result before and after reading shows the record was read from the file without loading the
  // library.
  ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "fixture already loaded";
  std::string product, file;
  ASSERT_TRUE(read_version_record(path, "ProductVersion", product));
  ASSERT_TRUE(read_version_record(path, "FileVersion", file));
  EXPECT_EQ(product, "77");
  EXPECT_EQ(file, "1.2.3.4");
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "reading loaded the library";
}

TEST(VersionRecord, ThePlatformLibraryHoldsNoMagic) {
  const std::string path = platform::program_folder() + "/libplatform.so";
  const std::string bytes = read_file(path);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(kMagic), std::string::npos);
  std::string value;
  EXPECT_FALSE(read_version_record(path, "ProductVersion", value));
}

}  // namespace
