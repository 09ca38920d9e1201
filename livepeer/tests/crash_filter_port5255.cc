// The crash filter in forked children that fault on purpose: the report file, the one post to the
// crash receiver on port 5255, and the end by the action that was installed before.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash_fixture.h"
#include "net/spawn_thread.h"
#include "service/crash_filter.h"

// Faults at known instructions, each in a frame of its own.
extern "C" {
// Assembly routines with C linkage; each *_at label marks the exact faulting instruction, and
// orvo_crash_recurse_end marks the end of the recursion routine, so the report's fault address can
// be checked against them.
void orvo_crash_null_read();
void orvo_crash_divide();
void orvo_crash_trap();
void orvo_crash_recurse();
extern const char orvo_crash_null_read_at[], orvo_crash_divide_at[], orvo_crash_trap_at[];
extern const char orvo_crash_recurse_end[];
}

// Each routine sets up a frame and faults: a read through a zeroed rax, an idivl by a zeroed ecx
// after cltd sign-extends 1 into edx:eax, a ud2 trap, and a recursion that takes 1024 more stack
// bytes per call and writes to them until the stack runs out.
asm(R"(
  .text
  .p2align 4
  .globl orvo_crash_null_read, orvo_crash_null_read_at
  .hidden orvo_crash_null_read, orvo_crash_null_read_at
orvo_crash_null_read:
  push %rbp
  mov %rsp, %rbp
  xor %eax, %eax
orvo_crash_null_read_at:
  movl (%rax), %eax
  pop %rbp
  ret

  .globl orvo_crash_divide, orvo_crash_divide_at
  .hidden orvo_crash_divide, orvo_crash_divide_at
orvo_crash_divide:
  push %rbp
  mov %rsp, %rbp
  xor %ecx, %ecx
  mov $1, %eax
  cltd
orvo_crash_divide_at:
  idivl %ecx
  pop %rbp
  ret

  .globl orvo_crash_trap, orvo_crash_trap_at
  .hidden orvo_crash_trap, orvo_crash_trap_at
orvo_crash_trap:
  push %rbp
  mov %rsp, %rbp
orvo_crash_trap_at:
  ud2
  pop %rbp
  ret

  .globl orvo_crash_recurse, orvo_crash_recurse_end
  .hidden orvo_crash_recurse, orvo_crash_recurse_end
orvo_crash_recurse:
  push %rbp
  mov %rsp, %rbp
  sub $1024, %rsp
  movq $0, (%rsp)
  call orvo_crash_recurse
  leave
  ret
orvo_crash_recurse_end:
)");

namespace livepeer {
namespace {

using namespace livepeer::testing;
using steady = std::chrono::steady_clock;

// Each kind maps to one signal: the null and overflow kinds to SIGSEGV, divide to SIGFPE, trap to
// SIGILL.
enum class fault { null_main, null_thread, overflow, divide, trap };

// Thread entries; their return is never reached because the call faults first.
unsigned null_thread(void*) {
  orvo_crash_null_read();
  return 0;
}

unsigned recurse_thread(void*) {
  orvo_crash_recurse();
  return 0;
}

struct child_plan {
  fault kind = fault::null_main;
  // Exported as ORVO_LIVE_CRASH_HOST in the child; null unsets it so no post target exists.
  const char* host = "127.0.0.1";
  int cycles = 0;    // install/restore pairs first
  int installs = 1;  // then installs without restore
};

// Runs only in the forked child and never returns into the test framework.
[[noreturn]] void run_child(const child_plan& plan, const std::string& report) {
  if (plan.host)
    setenv("ORVO_LIVE_CRASH_HOST", plan.host, 1);
  else
    unsetenv("ORVO_LIVE_CRASH_HOST");
  // Install/restore cycles and repeated installs check that the filter still chains to the earlier
  // action just once.
  for (int i = 0; i < plan.cycles; ++i) {
    install_crash_filter(report);
    restore_crash_filter();
  }
  for (int i = 0; i < plan.installs; ++i) install_crash_filter(report);
  switch (plan.kind) {
    case fault::null_main: orvo_crash_null_read(); break;
    // spawn_thread returns at once, and the main thread then waits in sleep while the spawned
    // thread faults.
    case fault::null_thread: spawn_thread(&null_thread, nullptr, 0); break;
    case fault::overflow: spawn_thread(&recurse_thread, nullptr, 512 * 1024); break;
    case fault::divide: orvo_crash_divide(); break;
    case fault::trap: orvo_crash_trap(); break;
  }
  // Reached only if the fault fails to end the process; 20 s outlasts the 15 s default timeout, so
  // the parent kills the child and reports it as not ended, and _exit skips the child's exit
  // handlers.
  sleep(20);
  _exit(99);
}

struct child_end {
  bool ended = false;
  int status = 0;
  double seconds = 0;
};

// Forks and polls the child with WNOHANG every 2 ms until the deadline; the time is counted from
// before the fork, and a child still running is killed and reaped so ended stays false.
child_end crash_child(const child_plan& plan, const std::string& report, int timeout_ms = 15000) {
  const auto start = steady::now();
  const pid_t pid = fork();
  if (pid == 0) run_child(plan, report);
  child_end end;
  if (pid < 0) return end;
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  while (steady::now() < deadline) {
    if (waitpid(pid, &end.status, WNOHANG) == pid) {
      end.ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  end.seconds = std::chrono::duration<double>(steady::now() - start).count();
  if (!end.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &end.status, 0);
  }
  return end;
}

// The end the action installed before ours gives: the sanitizer's exit for the faults it handles,
// otherwise death by the signal.
void expect_chained_end(const child_end& end, int signal, const char* what) {
  ASSERT_TRUE(end.ended) << what;
#ifdef __SANITIZE_ADDRESS__
  // Under AddressSanitizer, SIGILL is the one fault this code expects to end by the signal rather
  // than by exit status 1.
  if (signal != SIGILL) {
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 1) << what << " status " << end.status;
    return;
  }
#endif
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal) << what << " status " << end.status;
}

// Splits on CRLF only; text after the last CRLF is dropped, so "a\r\nb" gives {"a"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    out.push_back(text.substr(start, at - start));
  return out;
}

// The fourth line must begin with the 16-character "Fault address:  " and the hex after it is
// parsed; a missing line yields 0, which then fails the range checks.
uint64_t fault_address(const std::vector<std::string>& lines) {
  if (lines.size() < 4 || lines[3].rfind("Fault address:  ", 0) != 0) return 0;
  return std::strtoull(lines[3].c_str() + 16, nullptr, 16);
}

uint64_t address_of(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// A crash receiver and a folder for the report file.
struct crash_scene {
  // Declaration order matters: report is built from dir, so dir must be initialised first.
  crash_receiver receiver;
  temp_folder dir;
  std::string report = dir.path() + "/liblivepeer.RPT";
  explicit crash_scene(bool hold = false) : receiver(hold) {}
};

TEST(CrashFilter, FaultsAreReportedPostedAndChained) {
  const struct {
    fault kind;
    const char* what;
    const char* name;
    int signal;
    uint64_t first, last;  // the faulting instruction lies in [first, last]
  } rows[] = {
      {fault::null_main, "null on the main thread", "ACCESS_VIOLATION", SIGSEGV,
       address_of(orvo_crash_null_read_at), address_of(orvo_crash_null_read_at)},
      {fault::null_thread, "null on a service thread", "ACCESS_VIOLATION", SIGSEGV,
       address_of(orvo_crash_null_read_at), address_of(orvo_crash_null_read_at)},
      {fault::overflow, "stack overflow", "STACK_OVERFLOW", SIGSEGV, address_of(reinterpret_cast<const void*>(&orvo_crash_recurse)),
       address_of(orvo_crash_recurse_end) - 1},
      {fault::divide, "division by zero", "INT_DIVIDE_BY_ZERO", SIGFPE, address_of(orvo_crash_divide_at),
       address_of(orvo_crash_divide_at)},
      {fault::trap, "trap", "ILLEGAL_INSTRUCTION", SIGILL, address_of(orvo_crash_trap_at),
       address_of(orvo_crash_trap_at)},
  };
  for (const auto& row : rows) {
    // A fresh receiver and folder per row keep posts and report files from earlier rows out of the
    // checks.
    crash_scene scene;
    ASSERT_NE(scene.receiver.server.port, 0);
    child_plan plan;
    plan.kind = row.kind;
    const child_end end = crash_child(plan, scene.report);
    expect_chained_end(end, row.signal, row.what);
    const std::string text = read_file(scene.report);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 4u) << row.what;
    EXPECT_NE(lines[2].find(row.name), std::string::npos) << row.what << ": " << lines[2];
    const uint64_t at = fault_address(lines);
    EXPECT_GE(at, row.first) << row.what;
    EXPECT_LE(at, row.last) << row.what;
    EXPECT_NE(text.find("\r\nCall stack:\r\n"), std::string::npos) << row.what;
    // Waits up to 500 ms for posts, so a second post arriving late would still be counted.
    const std::vector<std::string> posts = scene.receiver.posts(1, 500);
    ASSERT_EQ(posts.size(), 1u) << row.what;
    EXPECT_EQ(orvo_testing::json_field(posts[0], "body"), text) << row.what;
  }
}

// An overflow report is longer than a null-read one, so a smaller second file shows the report
// file is truncated rather than overwritten in place.
TEST(CrashFilter, ASecondShorterCrashLeavesOnlyItsText) {
  crash_scene scene;
  ASSERT_NE(scene.receiver.server.port, 0);
  child_plan plan;
  plan.kind = fault::overflow;
  crash_child(plan, scene.report);
  const std::string first = read_file(scene.report);
  plan.kind = fault::null_main;
  crash_child(plan, scene.report);
  const std::string second = read_file(scene.report);
  EXPECT_LT(second.size(), first.size());
  const std::vector<std::string> posts = scene.receiver.posts(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(orvo_testing::json_field(posts[1], "body"), second);
}

TEST(CrashFilter, CrashHostUnsetOrSilent) {
  // The held receiver takes the connection but never answers.
  crash_scene scene(true);
  ASSERT_NE(scene.receiver.server.port, 0);
  const std::string& report = scene.report;

  // No crash host: the file only, and no wait.
  child_plan plan;
  plan.host = nullptr;
  child_end end = crash_child(plan, report);
  expect_chained_end(end, SIGSEGV, "no host");
  EXPECT_LT(end.seconds, 1.0);
  EXPECT_NE(read_file(report).find("ACCESS_VIOLATION"), std::string::npos);
  EXPECT_EQ(scene.receiver.posts(1, 300).size(), 0u);

  // A receiver that never answers holds the end back by the post's wait at most.
  ::unlink(report.c_str());
  plan.host = "127.0.0.1";
  end = crash_child(plan, report);
  expect_chained_end(end, SIGSEGV, "held");
  // The bounds show the held post delays the end by roughly 3.5 to 5.5 s, while the file is still
  // written first.
  EXPECT_LT(end.seconds, 5.5);
  EXPECT_GT(end.seconds, 3.5);
  EXPECT_NE(read_file(report).find("ACCESS_VIOLATION"), std::string::npos);
  EXPECT_EQ(scene.receiver.posts(1).size(), 1u);
}

TEST(CrashFilter, RepeatedInstallsChainOnce) {
  crash_scene scene;
  ASSERT_NE(scene.receiver.server.port, 0);
  child_plan plan;
  plan.cycles = 20;
  plan.installs = 3;
  const child_end end = crash_child(plan, scene.report);
  expect_chained_end(end, SIGSEGV, "after 20 cycles and 3 installs");
  EXPECT_NE(read_file(scene.report).find("ACCESS_VIOLATION"), std::string::npos);
  // Asking for two posts and getting one shows the repeated installs still send a single report.
  EXPECT_EQ(scene.receiver.posts(2, 500).size(), 1u);
}

TEST(CrashFilter, ABadReceiverLosesOnlyThePost) {
  for (const char* mode : {"junk", "reset"}) {
    const orvo_testing::fixture_server receiver =
        orvo_testing::start_python_fixture("bad_http_server.py", {"--port", "5255", "--default", mode});
    ASSERT_NE(receiver.port, 0) << mode;
    temp_folder dir;
    const std::string report = dir.path() + "/liblivepeer.RPT";
    // The default plan faults on the main thread and posts to 127.0.0.1.
    const child_end end = crash_child(child_plan(), report);
    expect_chained_end(end, SIGSEGV, mode);
    EXPECT_LT(end.seconds, 5.5) << mode;
    EXPECT_NE(read_file(report).find("ACCESS_VIOLATION"), std::string::npos) << mode;
    int posts = 0;
    for (const std::string& line : orvo_testing::read_lines(receiver.log))
      if (line.find("\"request\":\"POST / HTTP/1.1\"") != std::string::npos) ++posts;
    // Exactly one POST per mode: the filter does not retry after a bad answer.
    EXPECT_EQ(posts, 1) << mode;
  }
}

}  // namespace
}  // namespace livepeer
