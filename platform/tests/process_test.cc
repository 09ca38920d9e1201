/*
 * Tests the process helpers. spawn_process returns a pid, a close-on-exec pidfd and an errno-style
 * error. wait_process, signal_process and reap_process then act on that pidfd, in that order.
 * find_program and find_on_path resolve program names, and program_file_path names the running
 * test binary. Shell scripts written into TempRegistry folders act as children and report what
 * they saw into files the test reads back.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_registry.h"

namespace {

using platform::find_program;
using platform::spawn_process;

// Mode 0644 leaves a script unexecutable, which the failure and path-search cases rely on.
void WriteScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), mode);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Process, SpawnWaitReap) {
  TempRegistry tmp;
  const std::string script = tmp.dir() + "/child";
  // The child reports its arguments and its open descriptors.
  WriteScript(script, "echo \"$0|$1|$#\" > \"$(dirname \"$0\")/out\"; ls /proc/self/fd >> \"$(dirname \"$0\")/out\"; exit 3");
  // Its number is at least 3, so if the child inherited it, it would raise the count of four
  // checked below.
  int leak = open("/dev/null", O_RDONLY);  // without close-on-exec: still not inherited
  ASSERT_GE(leak, 3);
  // The argument holds a space and a semicolon; "$#" of 1 and "$1" unchanged show it reached the
  // child as one argument, with no shell splitting it.
  platform::SpawnResult r = spawn_process(script, {script, "a b;c"});
  close(leak);
  ASSERT_EQ(r.error, 0);
  ASSERT_GE(r.pidfd, 0);
  EXPECT_GT(r.pid, 0);
  EXPECT_TRUE(fcntl(r.pidfd, F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(platform::wait_process(r.pidfd, -1, 10000));
  int status = 0;
  ASSERT_TRUE(platform::reap_process(r.pidfd, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // Once reaped, the pidfd names no live child, so reaping again and signalling both fail.
  EXPECT_FALSE(platform::reap_process(r.pidfd));  // gone
  EXPECT_FALSE(platform::signal_process(r.pidfd, SIGTERM));
  close(r.pidfd);
  std::string out = ReadAll(tmp.dir() + "/out");
  EXPECT_EQ(out.substr(0, out.find('\n')), script + "|a b;c|1");
  // 0, 1, 2 and the descriptor ls reads /proc/self/fd through.
  std::istringstream fds(out.substr(out.find('\n') + 1));
  std::string fd;
  int count = 0;
  while (fds >> fd) ++count;
  EXPECT_EQ(count, 4) << out;
}

TEST(Process, SpawnFailures) {
  TempRegistry tmp;
  WriteScript(tmp.dir() + "/plain", "exit 0", 0644);
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {tmp.dir() + "/missing", ENOENT},
      {"", ENOENT},
      {tmp.dir(), EACCES},  // a folder
      {tmp.dir() + "/plain", EACCES},
  };
  // Every failure gives the errno value and a pidfd of -1, so there is nothing to close.
  for (const Case& c : cases) {
    platform::SpawnResult r = spawn_process(c.path, {c.path});
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_EQ(r.pidfd, -1);
  }
}

TEST(Process, SignalAndStop) {
  platform::SpawnResult r = spawn_process("/bin/sleep", {"sleep", "30"});
  ASSERT_EQ(r.error, 0);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  // A false result means either a time-out or a readable stop descriptor; the two are not told
  // apart by the return value.
  EXPECT_FALSE(platform::wait_process(r.pidfd, -1, 50));  // still running: a time-out
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  EXPECT_FALSE(platform::wait_process(r.pidfd, stop[0]));  // the stop descriptor
  // A child that is still running cannot be reaped.
  EXPECT_FALSE(platform::reap_process(r.pidfd));
  ASSERT_TRUE(platform::signal_process(r.pidfd, SIGKILL));
  ASSERT_TRUE(platform::wait_process(r.pidfd, -1, 10000));
  int status = 0;
  ASSERT_TRUE(platform::reap_process(r.pidfd, &status));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  close(r.pidfd);
  close(stop[0]);
  close(stop[1]);
}

TEST(Process, FindProgram) {
  TempRegistry folder, path_dir, cwd;
  WriteScript(folder.dir() + "/here", "exit 0");
  WriteScript(path_dir.dir() + "/onpath", "exit 0");
  WriteScript(path_dir.dir() + "/here", "exit 0");
  WriteScript(path_dir.dir() + "/notexec", "exit 0", 0644);
  WriteScript(cwd.dir() + "/incwd", "exit 0");
  const char* old_path = getenv("PATH");
  std::string saved = old_path ? old_path : "";
  // The empty first entry would mean the current folder to a shell; the incwd cases show that it
  // is not searched.
  setenv("PATH", (":" + path_dir.dir() + ":/nonexistent").c_str(), 1);
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.dir());
  const std::string f = folder.dir();
  struct Case {
    std::string name, found;
  } cases[] = {
      {"here.exe", f + "/here"},              // the program folder first
      {"HERE.EXE", f + "/HERE"},              // the folder is searched by the mapped name
      {"onpath.exe", path_dir.dir() + "/onpath"},
      {"onpath", path_dir.dir() + "/onpath"},
      {"notexec.exe", f + "/notexec"},        // not executable: not taken from the path
      {"incwd.exe", f + "/incwd"},            // never the current folder
      {"/abs/x.exe", "/abs/x.exe"},           // an absolute entry as it is
      {"sub/x", f + "/sub/x"},
      {"", ""},
      {".exe", ""},
  };
  // In these cases a trailing ".exe" in any case is dropped. The program folder is tried first,
  // then executable files on PATH. If neither has the name, the folder path is still returned. An
  // absolute name is returned unchanged, a name with a slash is joined to the folder, and an empty
  // mapped name gives "".
  for (const Case& c : cases) EXPECT_EQ(find_program(c.name, f), c.found) << c.name;
  EXPECT_EQ(platform::find_on_path("incwd"), "");
  std::filesystem::current_path(old_cwd);
  setenv("PATH", saved.c_str(), 1);
}

TEST(Process, ProgramFile) {
  std::string self = platform::program_file_path();
  // The test binary is named platform_tests; its folder is everything before the last slash.
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "platform_tests");
  EXPECT_EQ(platform::program_file_folder(), self.substr(0, self.rfind('/')));
}

}  // namespace
