/*
 * Drives MessageBox first through its default hook, which logs each box to the log sink and takes
 * its answer from ORVO_UI_ANSWER, then through a replacement hook. ShellExecute is aimed, through
 * PATH, at a fake xdg-open script. Each child is waited for and reaped before the shared log is
 * read.
 */
#include "platform/ui.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/process.h"
#include "scoped_env.h"
#include "temp_registry.h"

namespace {

TEST(MessageBox, DefaultHookLogsAndAnswersFromTheEnvironment) {
  std::vector<std::string> lines;
  // The sink captures `lines` by reference, so it must be removed before `lines` goes out of scope
  // and before the assertions read it.
  platform::set_log_sink([&lines](platform::LogChannel, std::string_view t) { lines.emplace_back(t); });
  struct Case {
    const char* answer;
    uint32_t type;
    int result;
  } cases[] = {
      {nullptr, platform::MB_YESNO, platform::IDNO},
      {"no", platform::MB_YESNO, platform::IDNO},
      {"yes", platform::MB_YESNO, platform::IDYES},
      {"YES", platform::MB_YESNO, platform::IDNO},
      {"yes", platform::MB_OK, platform::IDOK},
      {nullptr, platform::MB_OK | platform::MB_ICONERROR, platform::IDOK},
      {nullptr, platform::MB_OKCANCEL, platform::IDCANCEL},
      {"yes", platform::MB_YESNOCANCEL, platform::IDYES},
  };
  for (const Case& c : cases) {
    // Only the exact text "yes" picks IDYES, and "YES" answers like "no". A null answer gives the
    // negative button, which is IDCANCEL for OKCANCEL. MB_OK boxes answer IDOK whatever is set.
    ScopedEnv env("ORVO_UI_ANSWER", c.answer);
    EXPECT_EQ(platform::MessageBox("立刻下载更新文件?", "奥沃网络电视", c.type), c.result);
  }
  platform::set_log_sink(nullptr);
  // The sink gets one line per box, so eight lines; index 4 is the plain MB_OK row.
  ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
  EXPECT_EQ(lines[0], "MessageBox title=\"奥沃网络电视\" text=\"立刻下载更新文件?\" buttons=YESNO");
  EXPECT_EQ(lines[4], "MessageBox title=\"奥沃网络电视\" text=\"立刻下载更新文件?\" buttons=OK");

  platform::set_message_box_hook([](const std::string& text, const std::string&, uint32_t) {
    return text == "q" ? platform::IDYES : platform::IDNO;
  });
  EXPECT_EQ(platform::MessageBox("q", "t", platform::MB_YESNO), platform::IDYES);
  platform::set_message_box_hook(nullptr);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the status reap_process gives after a wait limited to 10000. It returns -1 when
// ShellExecute started no process (pidfd below 0). The test closes each pidfd it receives.
int Finish(const platform::ShellExecuteResult& r) {
  int status = -1;
  if (r.pidfd >= 0) {
    platform::wait_process(r.pidfd, -1, 10000);
    platform::reap_process(r.pidfd, &status);
    close(r.pidfd);
  }
  return status;
}

TEST(ShellExecute, ProgramsRunAndEverythingElseGoesToXdgOpen) {
  TempRegistry bin, files;
  const std::string log = bin.dir() + "/log";
  // The fake xdg-open appends its argument count and first argument to the log, so the expected
  // text shows how each target was passed.
  std::ofstream(bin.dir() + "/xdg-open") << "#!/bin/sh\necho \"xdg-open|$#|$1\" >> " << log << "\n";
  chmod((bin.dir() + "/xdg-open").c_str(), 0755);
  std::ofstream(files.dir() + "/setup") << "#!/bin/sh\necho \"setup|$#\" >> " << log << "\n";
  chmod((files.dir() + "/setup").c_str(), 0755);
  // readme.txt is not made executable, unlike setup, so it is routed to xdg-open.
  std::ofstream(files.dir() + "/readme.txt") << "text\n";
  ScopedEnv path("PATH", bin.dir().c_str());

  platform::ShellExecuteResult r = platform::ShellExecute("http://www.orvo.example/?a=1&b=2");
  EXPECT_GT(r.result, 32);
  EXPECT_EQ(Finish(r), 0);
  r = platform::ShellExecute(files.dir() + "/setup");
  EXPECT_GT(r.result, 32);
  EXPECT_EQ(Finish(r), 0);
  r = platform::ShellExecute(files.dir() + "/readme.txt");
  EXPECT_GT(r.result, 32);
  EXPECT_EQ(Finish(r), 0);
  // The URL with ? and & reaches xdg-open as one whole argument, and setup runs itself with no
  // arguments. Finish has let each child end, so all three lines are in the log.
  EXPECT_EQ(ReadAll(log), "xdg-open|1|http://www.orvo.example/?a=1&b=2\nsetup|0\nxdg-open|1|" +
                              files.dir() + "/readme.txt\n");

  r = platform::ShellExecute(files.dir() + "/missing");
  EXPECT_EQ(r.result, platform::SE_ERR_FNF);
  EXPECT_EQ(r.pidfd, -1);
  EXPECT_LE(platform::ShellExecute("").result, 32);
  ScopedEnv no_path("PATH", files.dir().c_str());  // no xdg-open there
  EXPECT_EQ(platform::ShellExecute("http://www.orvo.example/").result, platform::SE_ERR_NOASSOC);
}

}  // namespace
