/*
 * Tests CompareVersion over a table of version pairs, including how many debug messages each pair
 * logs. It then tests InstalledVersion and CheckVersion with the version read from the program
 * folder and a configuration naming a version.xml on a local fixture server. The debug messages
 * CheckVersion writes are checked in order.
 */
#include "version_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "update_test_support.h"
#include "version_text.h"

namespace {

using OrvoAutoUpdate::CompareVersion;
using update_test::DebugLog;

TEST(VersionCheck, Compare) {
  struct Case {
    const char* installed;
    const char* published;
    int result;
    size_t log_lines;
  };
  // Only the first two dot-separated pieces count: 2 when the published major is higher, 1 when
  // only the minor is, else 0. A piece that is not a whole decimal number, or is too large, logs
  // one message and gives 0. Empty pieces are skipped, so "3..0" reads as 3.0.
  const Case cases[] = {
      {"4.1.0.20", "4.1.0.21", 0, 0},
      {"4.1", "5.0", 2, 0},
      {"4.1", "4.2", 1, 0},
      {"4.1.9", "4.1.10", 0, 0},
      {"4.2", "3.9", 0, 0},
      {"", "0.1", 1, 0},
      {"3", "3.1", 1, 0},
      {"3..0", "3.1", 1, 0},
      {"3.0", "3.0", 0, 0},
      {"3.0", "3.1beta", 0, 1},
      {"3.0", "4.1beta", 0, 1},
      {"3.1beta", "4.0", 0, 1},
      {"3.0", "4.1.x", 2, 0},  // further pieces are not read
      {"3.0", "99999999999.0", 0, 1},
      {"3.0", "-4.0", 0, 1},
  };
  for (const Case& c : cases) {
    // A new DebugLog for each case, so its message count belongs to that case alone.
    DebugLog log;
    EXPECT_EQ(CompareVersion(c.installed, c.published), c.result)
        << c.installed << " " << c.published;
    EXPECT_EQ(log.messages().size(), c.log_lines) << c.installed << " " << c.published;
  }
  // The comma-separated form becomes dotted text before comparing, and 4.1 against 4.1 gives 0.
  EXPECT_EQ(CompareVersion(CLIENT::NormaliseVersionText("4, 1, 0, 20"), "4.1.0.21"), 0);
}

TEST(VersionCheck, InstalledAndPublished) {
  // The test program sits beside the shell's stand-in, which carries "3, 0, 0, 3".
  const std::string bin = platform::program_file_folder() + "/";
  EXPECT_EQ(OrvoAutoUpdate::InstalledVersion(bin), "3.0.0.3");
  update_test::temp_folder work;
  // A folder without OrvoLoader.exe yields empty text.
  EXPECT_EQ(OrvoAutoUpdate::InstalledVersion(work.path() + "/"), "");

  std::filesystem::create_directories(work.path() + "/site");
  update_test::write_file(work.path() + "/site/version.xml",
                          "<Update><LastVersion>3.1</LastVersion><Description>\xE6\x96\xB0 text"
                          "</Description></Update>");
  auto server = update_test::start_site_server(work.path() + "/site");
  ASSERT_NE(server.port, 0);
  const std::string config = work.path() + "/OrvoConfig.xml";
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/version.xml";
  update_test::write_file(config,
                          "<root ver='3.0.0.3'><ver_xml_url>" + url + "</ver_xml_url></root>");
  {
    DebugLog log;
    OrvoAutoUpdate::VersionCheck check = OrvoAutoUpdate::CheckVersion(bin, config);
    EXPECT_TRUE(check.newer);
    EXPECT_EQ(check.version, "3.1");
    EXPECT_EQ(check.description, "\xE6\x96\xB0 text");
    // The last message is logged only after the web file has loaded.
    EXPECT_EQ(
        log.messages(),
        (std::vector<std::string>{
            "get the version of local module!\r\n", "get the latest version from web xml: \r\n",
            "firstly, load local xml file: " + config + "\r\n",
            "load local xml file succefully!\r\n", "load web xml file: " + url + "\r\n"}));
  }
  // A missing configuration still "loads"; the empty address then fails: not newer.
  DebugLog log;
  OrvoAutoUpdate::VersionCheck check =
      OrvoAutoUpdate::CheckVersion(bin, work.path() + "/missing.xml");
  // The version stays empty and reads as 0.0, which never exceeds 3.0, so it is not newer.
  EXPECT_FALSE(check.newer);
  EXPECT_EQ(check.version, "");
  EXPECT_EQ(log.count("load local xml file succefully!\r\n"), 1u);
  EXPECT_EQ(log.count_with("load web xml file"), 0u);
}

}  // namespace
