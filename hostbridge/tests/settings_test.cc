/*
 * Checks the shell settings helpers against a registry and an application-data folder that
 * environment variables redirect into a fresh temporary directory, so each test starts from an
 * empty store. The Flash check and the auto-start flag are driven by writing registry values
 * directly and reading the answers back. The video-acceleration path is written and reread through
 * its INI file, including damaged files. The page addresses are only checked for fixed parts.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "test_util.h"

namespace {

namespace reg = platform::reg;
using bridge_test::ScopedEnv;
using bridge_test::TempDir;

const char kFlashKey[] = "SOFTWARE\\Macromedia\\FlashPlayer";
const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The call is expected to copy at most three characters of the machine-wide Flash version text
// plus a NUL into the caller's four bytes, and to answer per the table below; the copied bytes are
// checked even when the answer is false.
TEST(Settings, CheckFlashActivexVersion) {
  TempDir dir;
  ScopedEnv env("ORVO_REGISTRY_DIR", dir.path().c_str());
  struct Case {
    const char* value;  // null: no value
    bool result;
    const char bytes[4];
  } cases[] = {
      {"10,0,32,18", true, {'1', '0', ',', 0}},
      {"9", true, {'9', 0, 0, 0}},
      {":", true, {':', 0, 0, 0}},
      {"A,1", true, {'A', ',', '1', 0}},
      {"8,0", false, {'8', ',', '0', 0}},
      {"2", false, {'2', 0, 0, 0}},
      {"", false, {0, 0, 0, 0}},
      {nullptr, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    if (c.value)
      ASSERT_TRUE(reg::set_value(reg::HKEY_LOCAL_MACHINE, kFlashKey, "CurrentVersion",
                                 reg::Value::sz(c.value)));
    else
      reg::delete_value(reg::HKEY_LOCAL_MACHINE, kFlashKey, "CurrentVersion");
    // Exactly 4 bytes on the heap: a write past them is caught by the address sanitizer.
    std::unique_ptr<char[]> out(new char[4]);
    // Presetting 0x55 shows which bytes the call really wrote: "10,0,32,18" must leave '1', '0',
    // ',' and a NUL, while an empty or missing value must leave four zeros.
    memset(out.get(), 0x55, 4);
    EXPECT_EQ(CLIENT::CheckFlashActivexVersion(out.get()), c.result);
    EXPECT_EQ(memcmp(out.get(), c.bytes, 4), 0);
  }
  // Not a text, or longer than its 128-byte buffer.
  ASSERT_TRUE(reg::set_value(reg::HKEY_LOCAL_MACHINE, kFlashKey, "CurrentVersion", reg::Value::dw(10)));
  // This stack buffer is never preset, yet after the 128-character value all four bytes must be
  // zero, so on that failure the call clears the output itself.
  char out[4];
  EXPECT_FALSE(CLIENT::CheckFlashActivexVersion(out));
  ASSERT_TRUE(reg::set_value(reg::HKEY_LOCAL_MACHINE, kFlashKey, "CurrentVersion",
                             reg::Value::sz(std::string(128, '9'))));
  EXPECT_FALSE(CLIENT::CheckFlashActivexVersion(out));
  EXPECT_EQ(std::string(out, 4), std::string(4, '\0'));
  // The key in the current user's hive does not count.
  reg::delete_key(reg::HKEY_LOCAL_MACHINE, kFlashKey);
  ASSERT_TRUE(reg::set_value(reg::HKEY_CURRENT_USER, kFlashKey, "CurrentVersion", reg::Value::sz("10")));
  EXPECT_FALSE(CLIENT::CheckFlashActivexVersion(out));
}

// GetAutoStart must be true only when the "Loader" value under the current user's Run key names
// this program's own file; SetAutoStart(true) writes that path and SetAutoStart(false) removes the
// value.
TEST(Settings, AutoStart) {
  TempDir dir;
  ScopedEnv env("ORVO_REGISTRY_DIR", dir.path().c_str());
  EXPECT_FALSE(CLIENT::GetAutoStart());
  CLIENT::SetAutoStart(true);
  EXPECT_TRUE(CLIENT::GetAutoStart());
  reg::Value v;
  ASSERT_TRUE(reg::get_value(reg::HKEY_CURRENT_USER, kRunKey, "Loader", v));
  EXPECT_EQ(v.text, platform::program_file_path());
  // Compared without regard to case.
  std::string upper = platform::program_file_path();
  // Converted through unsigned char because toupper on a negative char, as non-ASCII path bytes
  // can be, is undefined.
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(reg::set_value(reg::HKEY_CURRENT_USER, kRunKey, "Loader", reg::Value::sz(upper)));
  EXPECT_TRUE(CLIENT::GetAutoStart());
  // Another program, or a value too long for the 520-byte read.
  ASSERT_TRUE(reg::set_value(reg::HKEY_CURRENT_USER, kRunKey, "Loader", reg::Value::sz("/x/OrvoLoader")));
  EXPECT_FALSE(CLIENT::GetAutoStart());
  // The right path followed by 300 more characters must still read as false, so a matching prefix
  // is not enough.
  ASSERT_TRUE(reg::set_value(reg::HKEY_CURRENT_USER, kRunKey, "Loader",
                             reg::Value::sz(platform::program_file_path() + std::string(300, 'x'))));
  EXPECT_FALSE(CLIENT::GetAutoStart());
  CLIENT::SetAutoStart(false);
  EXPECT_FALSE(reg::get_value(reg::HKEY_CURRENT_USER, kRunKey, "Loader", v));
  EXPECT_FALSE(CLIENT::GetAutoStart());
}

// ORVO_APPDATA redirects the application-data folder, so OrvoIniPath lands under the temporary
// directory; with no file there the path reads back empty.
TEST(Settings, VAFilePath) {
  TempDir dir;
  ScopedEnv env("ORVO_APPDATA", dir.path().c_str());
  EXPECT_EQ(CLIENT::GetVAFilePath(), "");
  // The folder is made by the configuration reconciliation, never here.
  CLIENT::SetVAFilePath("/tmp/x");
  EXPECT_FALSE(bridge_test::Exists(CLIENT::OrvoIniPath()));
  ASSERT_TRUE(std::filesystem::create_directories(dir / "Orvo/Client"));
  // Non-ASCII characters and a space check that the value is stored as its UTF-8 bytes and read
  // back whole.
  const std::string path = "/媒体/缓存 目录";
  CLIENT::SetVAFilePath(path);
  EXPECT_EQ(CLIENT::GetVAFilePath(), path);
  std::string text;
  ASSERT_TRUE(bridge_test::ReadFile(CLIENT::OrvoIniPath(), text));
  // The file must hold exactly one section with CRLF line ends and nothing else.
  EXPECT_EQ(text, "[PATH]\r\nOrvoP2SP_path=" + path + "\r\n");

  // A long value comes back cut to 259 UTF-16 units; junk bytes do no harm.
  bridge_test::WriteFile(CLIENT::OrvoIniPath(), "[path]\nOrvoP2SP_path=" + std::string(1000, 'v') + "\n");
  EXPECT_EQ(CLIENT::GetVAFilePath(), std::string(259, 'v'));
  // With non-UTF-8 bytes, the 259 limit is checked in UTF-16 units of the returned text, not in
  // bytes.
  bridge_test::WriteFile(CLIENT::OrvoIniPath(), "[PATH]\nOrvoP2SP_path=" + std::string(300, '\xe5') + "\n");
  EXPECT_EQ(platform::utf8_to_utf16(CLIENT::GetVAFilePath()).size(), 259u);
  const char junk[] = "\x00\xff[PATH\n\x01=\x02\n\xfe";
  bridge_test::WriteFile(CLIENT::OrvoIniPath(), std::string(junk, sizeof junk - 1));
  EXPECT_EQ(CLIENT::GetVAFilePath(), "");
  // After junk, a write must still replace the file so that the new value reads back.
  CLIENT::SetVAFilePath("/after/junk");
  EXPECT_EQ(CLIENT::GetVAFilePath(), "/after/junk");
}

TEST(Settings, PageAddresses) {
  // Only path parts and the trailing slash are checked; the hosts are not fixed by the test.
  EXPECT_NE(CLIENT::HelperBookUrl().find("/help/help.php"), std::string::npos);
  EXPECT_NE(CLIENT::UserResultUrl().find("/feedback/feedback.php?va=orvova"), std::string::npos);
  EXPECT_EQ(CLIENT::WebSiteUrl().back(), '/');
}

}  // namespace
