// The document functions, the module-version reader, the registry key holder and the MD5 text.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "helper_regedit.h"
#include "md5_checksum.h"
#include "module_version.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/version_record.h"
#include "platform/version_resource.h"
#include "test_util.h"
#include "xml_document.h"

namespace {

using namespace Common;
using bridge_test::Exists;
using bridge_test::TempDir;
using bridge_test::WriteFile;

TEST(XmlDocument, LoadsFilesAndTexts) {
  TempDir dir;
  // Switching the current folder into the temporary one makes myData.xml, which a successful parse
  // saves in the current folder, land where the test can check and discard it.
  bridge_test::ScopedCwd cwd(dir.path());
  XmlHolder h;
  EXPECT_EQ(GetNodeText(h, "//root"), "");  // an empty holder
  EXPECT_EQ(GetRootVersion(h), "");

  // A missing file still counts as success and marks the holder loaded, but it yields no root
  // version.
  EXPECT_TRUE(LoadXmlFile(dir / "missing.xml", h));
  EXPECT_TRUE(h.loaded);
  EXPECT_EQ(GetRootVersion(h), "");

  // Text that is not well-formed is accepted too, but it gives no version and writes no
  // myData.xml.
  EXPECT_TRUE(LoadXmlText(h, "<root ver=\"1\"><a>"));
  EXPECT_EQ(GetRootVersion(h), "");
  EXPECT_FALSE(Exists(dir / "myData.xml"));

  EXPECT_TRUE(LoadXmlText(h, "<x><root ver=\"3.0.0.3\"><a> one<b>two </b>\n</a></root></x>"));
  EXPECT_TRUE(Exists(dir / "myData.xml"));
  EXPECT_EQ(GetRootVersion(h), "3.0.0.3");  // "//root" finds it anywhere
  // The texts " one", "two " and the newline are each trimmed and then joined, which gives
  // "onetwo".
  EXPECT_EQ(GetNodeText(h, "//root//a"), "onetwo");
  EXPECT_EQ(GetNodeText(h, "//nothing"), "");
  EXPECT_EQ(GetNodeText(h, "//a[1]"), "");  // outside the supported paths

  WriteFile(dir / "v.xml", "<root><ver>1</ver></root>");  // no attribute "ver"
  EXPECT_TRUE(LoadXmlFile(dir / "v.xml", h));
  EXPECT_EQ(GetRootVersion(h), "");
  EXPECT_EQ(GetNodeText(h, "/root/ver"), "1");
  EXPECT_TRUE(SaveXmlFile(dir / "copy.xml", *h.doc));
  // Saving fails when the target folder does not exist.
  EXPECT_FALSE(SaveXmlFile(dir / "no/such/folder.xml", *h.doc));
}

// The version server of the bridge tests, as a child process.
class VersionServer {
 public:
  // Runs the Python version server with its stdin and stdout on pipes. The server's first output
  // line gives its port; if any step fails, port_ stays 0 and the test's port check fails.
  VersionServer() {
    int in[2], out[2];
    // When a pipe cannot be made, pid_ stays -1, so the destructor neither waits nor kills.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // dup2 gives the child descriptors 0 and 1 without O_CLOEXEC, so only these survive execl
      // while the original pipe ends close.
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::string script = std::string(ORVO_SOURCE_DIR) + "/testing/bridge/version_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      // _exit ends the forked child without running the test process's exit handlers; 127 marks a
      // failed exec.
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = "";
    // Only the first line is parsed, as "port N"; closing the FILE also closes out[0].
    if (f && fgets(line, sizeof line, f)) sscanf(line, "port %d", &port_);
    if (f) fclose(f);
  }
  ~VersionServer() {
    if (stdin_ >= 0) close(stdin_);  // the server stops at end of input
    if (pid_ > 0) {
      // Polls up to 100 times at 50 ms, about 5 seconds, for the server to leave on its own;
      // SIGKILL and a blocking wait follow only if the process can still be signalled.
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50000);
      if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST(XmlDocument, LoadsAddresses) {
  VersionServer server;
  ASSERT_GT(server.port(), 0);
  TempDir dir;
  bridge_test::ScopedCwd cwd(dir.path());
  // A 1.5-second limit keeps the endless and silent cases short; the test ends by setting the
  // limit to 10000.
  SetXmlUrlTimeoutMs(1500);
  struct Case {
    const char* path;
    bool result;
    const char* last_version;  // of a parsed document; "" for an empty one
  } cases[] = {
      {"/version?v=3.1", true, "3.1"},
      {"/404xml", true, "9.9"},  // the status is not looked at
      {"/404html", true, ""},
      {"/body?text=not%20xml", true, ""},
      {"/empty", true, ""},
      {"/big", true, ""},       // cut at 1 MiB: an empty document
      {"/endless", false, ""},  // ends at the time limit
      {"/silent", false, ""},
  };
  for (const Case& c : cases) {
    XmlHolder h;
    // Each holder starts with ver "before", so the last check tells a replaced document (no root
    // ver) from a kept one.
    LoadXmlText(h, "<root ver=\"before\"/>");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadXmlUrl(h, server.url(c.path)), c.result) << c.path;
    // This bound only catches a hang; with the 1.5-second limit, every case should end well inside
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.path;
    EXPECT_EQ(h.loaded, c.result) << c.path;
    EXPECT_EQ(GetNodeText(h, "//Update//LastVersion"), c.last_version) << c.path;
    // A failed fetch keeps the holder's document.
    EXPECT_EQ(GetRootVersion(h), c.result ? "" : "before") << c.path;
  }
  XmlHolder h;
  EXPECT_FALSE(LoadXmlUrl(h, "http://127.0.0.1:1/version.xml"));  // refused
  EXPECT_FALSE(LoadXmlUrl(h, ""));
  EXPECT_FALSE(LoadXmlUrl(h, "file:///etc/hostname"));  // http and https only
  // The LoadXmlText call above already wrote myData.xml here, so it is removed before showing that
  // a fetch does not create it.
  unlink((dir / "myData.xml").c_str());
  EXPECT_TRUE(LoadXmlUrl(h, server.url("/version?v=1")));
  EXPECT_FALSE(Exists(dir / "myData.xml"));  // fetched documents are not saved
  SetXmlUrlTimeoutMs(10000);
}

// Wraps the resource record in unrelated bytes that start with an ELF magic, so the reader must
// find the record inside the file. The length 9 covers the 0x7f byte plus "ELF junk".
std::string WriteModule(const TempDir& dir, const std::string& name,
                        const platform::VersionResource& res) {
  std::string path = dir / name;
  WriteFile(path, std::string("\x7f" "ELF junk", 9) + platform::make_version_resource_record(res) +
                      "more junk");
  return path;
}

TEST(ModuleVersion, ReadsTheResource) {
  TempDir dir;
  const uint16_t v[4] = {3, 0, 0, 3};

  platform::VersionResource with_translation;
  with_translation.fixed = platform::make_fixed_file_info(v, v);
  // The first translation selects the table key: language 0804 and code page 04b0 give "080404b0",
  // so the second table is ignored.
  with_translation.translations = {{0x0804, 0x04b0}, {0x0409, 0x04e4}};
  with_translation.strings = {{"080404b0", "ProductVersion", "3, 0, 0, 3"},
                              {"040904e4", "ProductVersion", "other table"}};
  CModuleVersion a;
  EXPECT_TRUE(a.LoadVersionInfo(WriteModule(dir, "a", with_translation)));
  EXPECT_EQ(a.language(), 0x0804);
  EXPECT_EQ(a.code_page(), 0x04b0);
  EXPECT_EQ(a.GetStringValue(), "3, 0, 0, 3");
  EXPECT_EQ(a.GetStringValue("FileVersion"), "");

  // Without a translation list the defaults hold: language 0, code page 1252.
  platform::VersionResource no_translation;
  no_translation.fixed = platform::make_fixed_file_info(v, v);
  // The defaults give the key "000004e4", since 1252 is 0x04e4.
  no_translation.strings = {{"000004e4", "ProductVersion", "1, 2"},
                            {"080404b0", "ProductVersion", "wrong table"}};
  CModuleVersion b;
  EXPECT_TRUE(b.LoadVersionInfo(WriteModule(dir, "b", no_translation)));
  EXPECT_EQ(b.GetStringValue(), "1, 2");

  // Without the signature the load fails, but the strings are there.
  platform::VersionResource unsigned_fixed = no_translation;
  unsigned_fixed.fixed = platform::make_fixed_file_info(v, v, false);
  CModuleVersion c;
  EXPECT_FALSE(c.LoadVersionInfo(WriteModule(dir, "c", unsigned_fixed)));
  EXPECT_EQ(c.GetStringValue(), "1, 2");
  platform::VersionResource no_fixed = no_translation;
  no_fixed.has_fixed = false;
  CModuleVersion d;
  EXPECT_FALSE(d.LoadVersionInfo(WriteModule(dir, "d", no_fixed)));
  EXPECT_EQ(d.GetStringValue(), "1, 2");

  // No resource at all: a plain record, no record, no file.
  WriteFile(dir / "plain", platform::make_version_record({{"ProductVersion", "9"}}));
  // The three paths are a bare version record with no resource around it, a file that does not
  // exist, and a folder.
  for (const std::string& path : {dir / "plain", dir / "missing", dir.path()}) {
    CModuleVersion e;
    EXPECT_FALSE(e.LoadVersionInfo(path)) << path;
    EXPECT_EQ(e.GetStringValue(), "") << path;
  }
}

TEST(ModuleVersion, TheShellStandInCarriesItsResource) {
  CModuleVersion v;
  ASSERT_TRUE(v.LoadVersionInfo(platform::program_file_folder() + "/OrvoLoader"));
  EXPECT_EQ(v.GetStringValue(), "3, 0, 0, 3");
  EXPECT_EQ(v.GetStringValue("FileVersion"), "3, 0, 0, 3");
  // In the fixed file info, bytes 16 to 23 hold the two product-version words; MS = 0x00030000 is
  // stored as 00 00 03 00.
  const auto& f = v.fixed_info();
  // dwProductVersionMS = 3.0, dwProductVersionLS = 0.3, little-endian.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()) + 16, 8),
            std::string("\x00\x00\x03\x00\x03\x00\x00\x00", 8));
}

TEST(Md5Checksum, HexDigests) {
  CMD5Checksum md5;
  EXPECT_EQ(md5.HexDigest("", 0), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5.HexDigest("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  // The same object again, with exactly the given count.
  EXPECT_EQ(md5.HexDigest("abcdef", 3), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HelperRegedit, OpensOrCreatesKeys) {
  TempDir dir;
  // The registry calls keep their data under this temporary folder while env is alive.
  bridge_test::ScopedEnv env("ORVO_REGISTRY_DIR", dir.path().c_str());
  CHelperRegedit key;
  EXPECT_FALSE(key.SetStringValue("uid", "x"));  // nothing held
  ASSERT_TRUE(key.Open("Software\\Orvo\\OrvoLive"));
  // The held path gains a leading backslash before the key.
  EXPECT_EQ(key.path(), "\\Software\\Orvo\\OrvoLive");
  ASSERT_TRUE(key.SetStringValue("uid", "{x}"));
  std::string value;
  ASSERT_TRUE(key.GetStringValue("uid", value));
  EXPECT_EQ(value, "{x}");
  platform::reg::Value v;
  // Reading the value back through platform::reg shows that the key lives under HKEY_CURRENT_USER.
  ASSERT_TRUE(platform::reg::get_value(platform::reg::HKEY_CURRENT_USER,
                                       "Software\\Orvo\\OrvoLive", "uid", v));
  EXPECT_EQ(v.text, "{x}");
  // Every open appends to the path, which stays within 259 characters.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(key.Open("Software\\Orvo\\OrvoLive"));
  // Forty-one opens of a 22-character key would far exceed 259 characters, so the size shows the
  // cap rather than the full text.
  EXPECT_EQ(key.path().size(), 259u);
  EXPECT_TRUE(key.Open());  // the hive itself
  // The hive itself holds no "uid" value, so the read fails.
  EXPECT_TRUE(key.GetStringValue("uid", value) == false);
}

}  // namespace
