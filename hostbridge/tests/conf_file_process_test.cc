/*
 * Tests Conf::ConfFileProcess, which reconciles a named configuration file across an install
 * folder, a user folder and a built-in default, and returns the user copy's path. Config builds
 * small documents whose root ver and udp_server port tell the sources apart, and RootVersion and
 * Port read the outcome back from the user file. Each case gets fresh temporary folders and a
 * switched current folder, because successful parses save myData.xml there. A LogCapture checks
 * which debug texts were emitted.
 */
#include "conf_file_process.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/xml_dom.h"
#include "test_util.h"

namespace {

using bridge_test::Exists;
using bridge_test::LogCapture;
using bridge_test::ReadFile;
using bridge_test::TempDir;
using bridge_test::WriteFile;

std::string Config(const std::string& ver, const std::string& port) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root ver=\"" + ver +
         "\"><udp_server><port>" + port + "</port></udp_server></root>\n";
}

std::string RootVersion(const std::string& path) {
  platform::xml::Document doc;
  // This marker never equals a version, so a user file that is not well-formed fails the
  // comparison visibly.
  if (!doc.load_file(path)) return "(not well-formed)";
  std::string ver;
  doc.root_element().attribute("ver", ver);
  return ver;
}

std::string Port(const std::string& path) {
  platform::xml::Document doc;
  doc.load_file(path);
  return doc.select_single_node("/root/udp_server/port").text();
}

// Install copy x user copy. The built-in default is recognised by its port, 7788: its ids are
// never compared.
TEST(ConfFileProcess, Reconciliation) {
  enum Install { kNoInstall, kInstallSame, kInstallOther };
  enum User { kNoUser, kUserSame, kUserOther, kUserBroken };
  const std::string install_same = Config("3.0.0.3", "1111");
  const std::string install_other = Config("2.9", "2222");
  const std::string user_same = Config("3.0.0.3", "3333");
  const std::string user_other = Config("3.0.0.2", "4444");
  // Carries the current version but is cut off mid-element; in every install case it ends with the
  // same port as kUserOther.
  const std::string user_broken = "<root ver=\"3.0.0.3\"><udp_server>";
  struct Case {
    Install install;
    User user;
    const char* port;  // of the resulting user copy
    const char* texts;  // debug texts that must appear, separated by '|'
  } cases[] = {
      {kNoInstall, kNoUser, "7788", "安装目录中的配置文件不存在!|用户目录中的配置文件不存在!"},
      {kNoInstall, kUserSame, "3333", "安装目录中的配置文件不存在!|用户目录中的配置文件存在"},
      {kNoInstall, kUserOther, "7788", "用户目录中的配置文件存在"},
      {kNoInstall, kUserBroken, "7788", "用户目录中的配置文件存在"},
      {kInstallSame, kNoUser, "1111", "安装目录中的配置文件存在|安装目录中的配置文件版本与程序版本一致"},
      {kInstallSame, kUserSame, "3333", "安装目录中的配置文件版本与程序版本一致"},
      {kInstallSame, kUserOther, "1111",
       "安装目录中的配置文件版本与程序版本一致|ConfFileProcess::validate_LocalConf() sLocalVer != sUserVer"},
      {kInstallSame, kUserBroken, "1111", "sLocalVer != sUserVer"},
      {kInstallOther, kNoUser, "7788",
       "安装目录中的配置文件版本与程序版本不一致!|用户目录中的配置文件不存在!"},
      {kInstallOther, kUserSame, "3333", "安装目录中的配置文件版本与程序版本不一致!"},
      {kInstallOther, kUserOther, "7788", "ConfFileProcess::validate_UserConf()"},
      {kInstallOther, kUserBroken, "7788", "ConfFileProcess::validate_UserConf()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "install " << c.install << ", user " << c.user);
    TempDir install, user, cwd;
    bridge_test::ScopedCwd in_cwd(cwd.path());
    if (c.install == kInstallSame) WriteFile(install / "loader_config.xml", install_same);
    if (c.install == kInstallOther) WriteFile(install / "loader_config.xml", install_other);
    const std::string user_path = user / "loader_config.xml";
    if (c.user == kUserSame) WriteFile(user_path, user_same);
    if (c.user == kUserOther) WriteFile(user_path, user_other);
    if (c.user == kUserBroken) WriteFile(user_path, user_broken);

    LogCapture log;
    Conf::ConfFileProcess conf(install.path() + "/", user.path() + "/");
    EXPECT_EQ(conf.Process("loader_config.xml"), user_path);

    EXPECT_EQ(RootVersion(user_path), "3.0.0.3");
    EXPECT_EQ(Port(user_path), c.port);
    std::string text;
    ASSERT_TRUE(ReadFile(user_path, text));
    // Port 1111 means the install copy won, port 3333 means the user copy won, and port 7788 means
    // the default was written.
    if (std::string(c.port) == "1111") {
      EXPECT_EQ(text, install_same);  // a byte copy
    }
    if (std::string(c.port) == "3333") {
      EXPECT_EQ(text, user_same);  // left alone
    }
    std::string texts = c.texts;
    // Splits texts at '|'. The bound start <= size lets the last piece after the final bar be
    // checked: for "a|b", start becomes 2, then 4, which ends the loop. Each text must appear
    // exactly once.
    for (size_t start = 0; start <= texts.size();) {
      size_t bar = texts.find('|', start);
      if (bar == std::string::npos) bar = texts.size();
      EXPECT_EQ(log.Count(texts.substr(start, bar - start)), 1u) << texts.substr(start, bar - start);
      start = bar + 1;
    }
    // Process logs its entry before anything else.
    EXPECT_EQ(log.lines().front(), "Conf::ConfFileProcess::Process().");
    // Every reconciliation parses the default (for its version at least), and every parse that
    // succeeds saves it in the current folder.
    EXPECT_TRUE(Exists(cwd / "myData.xml"));
  }
}

// Each Process call parses the default for its own file name and overwrites myData.xml. After
// loader_config.xml the file holds port 7788; after OrvoConfig.xml it holds that file's default.
TEST(ConfFileProcess, MyDataHoldsTheLastParsedDefault) {
  TempDir install, user, cwd;
  bridge_test::ScopedCwd in_cwd(cwd.path());
  Conf::ConfFileProcess conf(install.path() + "/", user.path() + "/");
  conf.Process("loader_config.xml");
  EXPECT_EQ(Port(cwd / "myData.xml"), "7788");
  conf.Process("OrvoConfig.xml");
  platform::xml::Document doc;
  ASSERT_TRUE(doc.load_file(cwd / "myData.xml"));
  std::string url = doc.select_single_node("//root//ver_xml_url").text();
  EXPECT_NE(url.find("/orvolive/current/update3/version.xml"), std::string::npos) << url;
  // The user copy of OrvoConfig.xml is the default, saved from the parsed document.
  platform::xml::Document saved;
  ASSERT_TRUE(saved.load_file(user / "OrvoConfig.xml"));
  EXPECT_EQ(saved.select_single_node("//root//ver_xml_url").text(), url);
  EXPECT_NE(saved.select_single_node("//root//web_xml_url")
                .text()
                .find("/orvolive/current/update3/installfiles/web_update.xml"),
            std::string::npos);
}

TEST(ConfFileProcess, FailuresAreNotReported) {
  // The user folder does not exist: nothing can be written, the user path still comes back.
  TempDir install, cwd;
  bridge_test::ScopedCwd in_cwd(cwd.path());
  WriteFile(install / "loader_config.xml", Config("3.0.0.3", "1111"));
  // The install copy matches the version, but it cannot be copied into a missing folder; Process
  // gives no error and still returns the user path.
  Conf::ConfFileProcess conf(install.path() + "/", "/nonexistent/orvo/");
  EXPECT_EQ(conf.Process("loader_config.xml"), "/nonexistent/orvo/loader_config.xml");
  EXPECT_FALSE(Exists("/nonexistent/orvo/loader_config.xml"));
}

}  // namespace
