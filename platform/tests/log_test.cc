/*
 * Checks that debug_printf writes each message to standard error as a line of its own, adding a
 * newline only when one is missing. Standard error is captured through a pipe.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/log.h"

namespace {

// Runs `body` with standard error sent into a pipe and returns what it wrote.
template <typename F>
std::string captured_stderr(F body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Flushing before fd 2 is swapped keeps earlier buffered output out of the pipe.
  fflush(stderr);
  const int saved = dup(2);
  dup2(fds[1], 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Closing the write end lets read reach end of file; the pipe is read only after body returns,
  // so the output must fit in its buffer.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  return out;
}

TEST(Log, DebugStringsAreLinesOfTheirOwnOnStandardError) {
  const std::string out = captured_stderr([] {
    platform::debug_printf("va protobuf create ok!");
    platform::debug_printf("index: %d\n", 7);
    platform::debug_printf("%s", "");
  });
  // The empty message still gives a bare newline.
  EXPECT_EQ(out, "va protobuf create ok!\nindex: 7\n\n");
}

}  // namespace
