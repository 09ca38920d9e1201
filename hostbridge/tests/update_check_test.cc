/*
 * Pins down version parsing. ParseVersion yields major and minor as int32, skips empty dot
 * segments, accepts a sign and leading zeros, and throws VersionError for each malformed text
 * listed. IsNewerVersion compares only major and minor, and throws when either text is malformed.
 */
#include "update_check.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace CLIENT;

TEST(UpdateCheck, ParseVersion) {
  struct Case {
    const char* text;
    int32_t major, minor;
  } cases[] = {
      {"3.0.0.3", 3, 0}, {"3.1", 3, 1},       {"4", 4, 0},        {"", 0, 0},
      {"3..0", 3, 0},    {"..3...1..", 3, 1}, {"+3.-1", 3, -1},   {"3.1.2.x", 3, 1},
      {"2147483647.-2147483648", INT32_MAX, INT32_MIN}, {"007.08", 7, 8},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.text);
    EXPECT_EQ(v.first, c.major) << c.text;
    EXPECT_EQ(v.second, c.minor) << c.text;
  }
  for (const char* bad : {"3.0.x", "3.1beta", "99999999999.1", "3.2147483648", " 3.1", "3. 1",
                          "+", "3.-", "3.0.0x", "a"})
    EXPECT_THROW(ParseVersion(bad), VersionError) << '"' << bad << '"';
}

TEST(UpdateCheck, NewerThanTheShell) {
  // Commas with spaces become dots, giving the dotted form compared below.
  const std::string local = NormaliseVersionText("3, 0, 0, 3");
  EXPECT_EQ(local, "3.0.0.3");
  for (const char* newer : {"3.1", "4", "3.1.0.0", "10.0"})
    EXPECT_TRUE(IsNewerVersion(newer, local)) << newer;
  // Only major and minor count.
  for (const char* not_newer : {"3.0.9.9", "3", "", "3..0", "2.9", "3.0"})
    EXPECT_FALSE(IsNewerVersion(not_newer, local)) << not_newer;
  // A shell without a version record reads as "".
  EXPECT_TRUE(IsNewerVersion("0.1", ""));
  EXPECT_FALSE(IsNewerVersion("0.0.5", ""));
  for (const char* bad : {"3.0.x", "3.1beta", "99999999999.1"})
    EXPECT_THROW(IsNewerVersion(bad, local), VersionError) << bad;
  // A malformed local version throws just like a malformed remote one.
  EXPECT_THROW(IsNewerVersion("3.1", "3,x"), VersionError);
}

}  // namespace
