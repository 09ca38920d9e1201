/*
 * Tests the INI-style profile functions against files in a TempRegistry folder.
 * GetPrivateProfileString returns a key's value from a section, or the given default.
 * WritePrivateProfileString edits one key and leaves every other line and line ending as it was.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "temp_registry.h"

namespace {

using platform::GetPrivateProfileString;
using platform::WritePrivateProfileString;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(Profile, Reads) {
  TempRegistry tmp;
  const std::string ini = tmp.dir() + "/Orvo.ini";
  // The file does not exist yet, so the default comes back.
  EXPECT_EQ(GetPrivateProfileString("PATH", "OrvoP2SP_path", "dflt", ini), "dflt");
  Write(ini,
        "; comment\r\n"
        "top=level\r\n"
        "[Other]\r\n"
        "OrvoP2SP_path=wrong\r\n"
        "  [ path ]  \r\n"
        "junk line\r\n"
        "  orvop2sp_PATH  =  /data/缓存 dir  \r\n"
        "OrvoP2SP_path=second\r\n"
        "quoted=\"  q  \"\r\n"
        "[PATH]\r\n"
        "later=1\r\n");
  // Section and key names match ignoring case and surrounding spaces. The value is trimmed, the
  // line without '=' is skipped, and the first matching key wins over "second".
  EXPECT_EQ(GetPrivateProfileString("PATH", "OrvoP2SP_path", "", ini), "/data/缓存 dir");
  // Enclosing double quotes are removed and the spaces inside them kept.
  EXPECT_EQ(GetPrivateProfileString("path", "QUOTED", "", ini), "  q  ");
  EXPECT_EQ(GetPrivateProfileString("PATH", "later", "none", ini), "none");  // first section only
  EXPECT_EQ(GetPrivateProfileString("Other", "OrvoP2SP_path", "", ini), "wrong");
  EXPECT_EQ(GetPrivateProfileString("PATH", "missing", "d", ini), "d");
  EXPECT_EQ(GetPrivateProfileString("Nope", "OrvoP2SP_path", "d", ini), "d");
  // sizeof minus one drops only the terminator, so the leading NUL stays. The file mixes bare LF
  // endings with an unterminated last line, and the value's bytes come back raw.
  const char junk[] = "\0\xff\xfe\n[PATH]\nOrvoP2SP_path=\x01\x80\nx";
  Write(ini, std::string(junk, sizeof junk - 1));
  EXPECT_EQ(GetPrivateProfileString("PATH", "OrvoP2SP_path", "", ini), std::string("\x01\x80", 2));
}

TEST(Profile, WritesKeepTheRest) {
  TempRegistry tmp;
  const std::string ini = tmp.dir() + "/Orvo.ini";
  ASSERT_TRUE(WritePrivateProfileString("PATH", "OrvoP2SP_path", "/a", ini));
  // A new file gets the section header and key, each ending in CRLF.
  EXPECT_EQ(ReadAll(ini), "[PATH]\r\nOrvoP2SP_path=/a\r\n");
  ASSERT_TRUE(WritePrivateProfileString("path", "ORVOP2SP_PATH", "/b c", ini));
  // Rewriting through other spellings keeps the stored spelling and changes only the value.
  EXPECT_EQ(ReadAll(ini), "[PATH]\r\nOrvoP2SP_path=/b c\r\n");

  Write(ini, "; keep me\n[A]\nx=1\n\n[PATH]\nother=2\n\n[B]\ny=3");
  ASSERT_TRUE(WritePrivateProfileString("PATH", "OrvoP2SP_path", "/c", ini));
  // A new key goes after the section's last entry, before its blank line, and the file's LF
  // endings are kept.
  EXPECT_EQ(ReadAll(ini), "; keep me\n[A]\nx=1\n\n[PATH]\nother=2\nOrvoP2SP_path=/c\n\n[B]\ny=3");
  ASSERT_TRUE(WritePrivateProfileString("New", "k", "v", ini));
  // A new section is appended at the end; the unterminated "y=3" line first gets a newline.
  EXPECT_EQ(ReadAll(ini),
            "; keep me\n[A]\nx=1\n\n[PATH]\nother=2\nOrvoP2SP_path=/c\n\n[B]\ny=3\n[New]\nk=v\n");
  ASSERT_TRUE(WritePrivateProfileString("B", "z", "4", ini));
  EXPECT_EQ(GetPrivateProfileString("B", "z", "", ini), "4");
  EXPECT_EQ(GetPrivateProfileString("B", "y", "", ini), "3");

  // A value with a newline is refused, and so is a file in a missing folder; neither write leaves
  // the key behind.
  EXPECT_FALSE(WritePrivateProfileString("PATH", "k", "two\nlines", ini));
  EXPECT_FALSE(WritePrivateProfileString("PATH", "k", "v", tmp.dir() + "/no/folder/x.ini"));
  EXPECT_EQ(GetPrivateProfileString("PATH", "k", "none", ini), "none");
}

}  // namespace
