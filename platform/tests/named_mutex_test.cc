/*
 * Tests named mutexes kept as lock files in the folder XDG_RUNTIME_DIR names. Each test points
 * that variable at a fresh mkdtemp folder, takes and releases mutexes, checks the result codes,
 * then removes the folder. A forked child plays the second process.
 */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/named_mutex.h"

namespace {

// Ownership is per process: a child asks while the parent holds the lock.
TEST(NamedMutex, SecondProcessSeesItHeld) {
  // mkdtemp fills in the six X characters in place, so tmpl then holds the real folder used for
  // XDG_RUNTIME_DIR and for the expected lock path.
  std::string tmpl = "/tmp/orvo-mutex-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
  // The child exits with the result code as its status; the lambda returns it, or -1 if the child
  // did not exit normally.
  auto child_result = [] {
    pid_t pid = fork();
    if (pid == 0) _exit(static_cast<int>(platform::create_named_mutex("Test\\Mutex")));
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(child_result(), int(platform::NamedMutexResult::Created));  // freed at the child's exit
  EXPECT_EQ(platform::create_named_mutex("Test\\Mutex"), platform::NamedMutexResult::Created);
  EXPECT_EQ(child_result(), int(platform::NamedMutexResult::AlreadyExists));
  // "Test\\Mutex" maps to "Test_Mutex.lock" inside the folder: the backslash becomes an
  // underscore.
  EXPECT_EQ(platform::named_mutex_path("Test\\Mutex"), tmpl + "/Test_Mutex.lock");
  unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(tmpl);
}

// A released mutex can be taken again; while held, even another open in this process is refused.
TEST(NamedMutex, Release) {
  std::string tmpl = "/tmp/orvo-mutex-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
  int fd = -1, other = -1;
  ASSERT_EQ(platform::create_named_mutex("Released", &fd), platform::NamedMutexResult::Created);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(platform::create_named_mutex("Released", &other),
            platform::NamedMutexResult::AlreadyExists);
  EXPECT_EQ(other, -1);
  platform::release_named_mutex(fd);
  ASSERT_EQ(platform::create_named_mutex("Released", &other), platform::NamedMutexResult::Created);
  platform::release_named_mutex(other);
  // The folder does not exist, so no lock file can be made and fd stays -1.
  setenv("XDG_RUNTIME_DIR", (tmpl + "/missing/folder").c_str(), 1);
  EXPECT_EQ(platform::create_named_mutex("Released", &fd), platform::NamedMutexResult::Failed);
  EXPECT_EQ(fd, -1);
  unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
