/*
 * Tests the loader side: how PortFromText reads port texts, the escaped init reply from
 * InitOkText, the ProductVersion record of the built OrvoLoader, and how a Loader stops when
 * destroyed. The last test builds an application-data tree in a temporary folder named by
 * environment variables and starts a Loader on a free loopback port. It registers a VA client and
 * checks that destroying the Loader sends that client a quit header.
 */
#include "loader.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "free_port.h"
#include "datagram.h"
#include "platform/library.h"
#include "platform/version_record.h"
#include "test_util.h"
#include "udp_session.h"

namespace {

TEST(Loader, PortText) {
  struct Case {
    std::string text;
    uint16_t port;
  } cases[] = {
      {"7788", 7788},    {"  \t\n7788", 7788}, {"+7788", 7788},
      {"7854abc", 7854}, {"abc", 0},           {"", 0},
      {"-1", 65535},     {"65536", 0},         {"73324", 7788},
      {"4294967297", 1}, {"- 5", 0},           {"99999999999999999999999", 65535},
      {"-65537", 65535}, {"0x1f", 0},
  };
  // The cases show a decimal read that allows leading space and a sign, then keeps the low 16
  // bits. Examples: 73324 - 65536 = 7788, 4294967297 gives 1, "-1" and "-65537" wrap to 65535, an
  // overflowing text keeps 65535, and "0x1f" stops at 'x'.
  for (const Case& c : cases)
    EXPECT_EQ(CLIENT::PortFromText(c.text), c.port) << '"' << c.text << '"';
}

TEST(Loader, InitOkText) {
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"12345", "<init><videoid>12345</videoid></init>\r\r\n"},
      {"", "<init><videoid></videoid></init>\r\r\n"},
      {std::string("12\0<34", 6), "<init><videoid>12</videoid></init>\r\r\n"},
      {"a\nb", "<init><videoid>a\r\nb</videoid></init>\r\r\n"},
      {"</videoid><x a='1'>&amp;\"",
       "<init><videoid>&lt;/videoid&gt;&lt;x a=&apos;1&apos;&gt;&amp;amp;&quot;</videoid></init>"
       "\r\r\n"},
      // GBK trail bytes are 0x40 and up, so escaping never splits a character.
      {"\xCA\xD3\xC6\xB5", "<init><videoid>\xCA\xD3\xC6\xB5</videoid></init>\r\r\n"},
  };
  // The path is cut at an embedded NUL, "\n" becomes "\r\n", the five XML characters are escaped,
  // and the reply always ends "\r\r\n".
  for (const Case& c : cases) EXPECT_EQ(SESSION::InitOkText(c.path), c.text);
}

TEST(Loader, ShellStandInCarriesTheShellVersion) {
  std::string version;
  ASSERT_TRUE(platform::read_version_record(platform::program_folder() + "/OrvoLoader",
                                            "ProductVersion", version));
  EXPECT_EQ(version, "3, 0, 0, 3");
}

// A UDP port that is free on loopback, for the Loader's server.
uint16_t FreePort() { return free_loopback_port(SOCK_DGRAM); }

// Unloaded without Fini: the controller stops the server itself (clients are told to quit) and
// then joins its threads.
TEST(Loader, DestroyedWithoutFiniStopsTheServer) {
  char tmpl[] = "/tmp/bridge-loader-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  // Application data, runtime files and the registry all go under the temporary folder, so the
  // Loader touches nothing outside it.
  setenv("ORVO_APPDATA", root.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  setenv("ORVO_REGISTRY_DIR", root.c_str(), 1);
  mkdir((root + "/Orvo").c_str(), 0700);
  mkdir((root + "/Orvo/Client").c_str(), 0700);
  // The version check ends at once: nothing listens on port 1.
  bridge_test::WriteFile(root + "/Orvo/Client/OrvoConfig.xml",
                         "<root ver=\"3.0.0.3\"><ver_xml_url>http://127.0.0.1:1/v.xml</ver_xml_url>"
                         "</root>");
  uint16_t port = FreePort();
  // Both clients have follow set to false, and the server listens on the free port.
  std::string config = "<root ver=\"3.0.0.3\"><udp_server><port>" + std::to_string(port) +
                       "</port></udp_server><client>"
                       "<live><id>1</id><exe>OrvoSWFC.exe</exe><follow>false</follow></live>"
                       "<va><id>2</id><exe>OrvoVAClient.exe</exe><follow>false</follow></va>"
                       "</client></root>";
  FILE* f = fopen((root + "/Orvo/Client/loader_config.xml").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs(config.c_str(), f);
  fclose(f);

  auto loader = std::make_unique<CLIENT::Loader>();
  loader->Init();
  bridge_test::Client c(port);
  c.Send(bridge_test::Header(bridge_test::kVaId, ORVO::header::ORVO_STATS_OK, 1));
  // A 15-byte reply, the header length for this id, shows that the server answered the
  // registration.
  ASSERT_EQ(c.Recv().size(), 15u);
  // The reset runs on another thread with a 10-second limit, so a Loader that never stops fails
  // the test instead of blocking it.
  auto destroyed = std::async(std::launch::async, [&loader] { loader.reset(); });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(c.Recv(), SESSION::WriteHeader(int64_t(bridge_test::kVaId), ORVO::header::ORVO_QUIT,
                                           ORVO::header::ACT_SET));
  unsetenv("ORVO_APPDATA");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("ORVO_REGISTRY_DIR");
  // Removes the whole temporary tree, including anything the Loader wrote there.
  std::string cmd = "rm -rf '" + root + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
