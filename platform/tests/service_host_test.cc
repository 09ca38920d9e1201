// The service host and the installer stand-in, driven as real processes around the fake service
// library, each test with its own registry folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/library.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "temp_registry.h"

// Passing this process's environment to posix_spawn means the spawned programs see any variable a
// test sets beforehand, such as ORVO_FAKE_SERVICE_DELAY_MS.
extern char** environ;

namespace {

using namespace platform::scm;
namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

// The fixture tests look up the status log, the host record and the registry entries under this
// one service name.
const char kName[] = "orvo_fake_svc";

// exit_code stays -1 when the pipe or the spawn fails or the run times out. Otherwise it holds the
// exit status, or 128 plus the signal number for a program ended by a signal.
struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output and error
};

// Runs a program to its end, within `timeout_ms`.
RunResult run(std::vector<std::string> args, int timeout_ms = 30000) {
  RunResult r;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the program. Only the dup2 copies on descriptors 1 and 2
  // survive exec, because dup2 does not carry the flag over. If the pipe cannot be made, the
  // result has exit -1 and empty output.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv;
  // argv points into the strings of `args`, which is a by-value parameter and outlives the spawn.
  // posix_spawn does not search PATH, so args[0] must be a usable path to the program.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end at once. Otherwise the read loop would never see EOF, since
  // this process would still count as a writer.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    r.output = "spawn failed: " + std::string(strerror(err));
    return r;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    // The remaining time is recomputed on every pass, so timeout_ms bounds the whole reading phase
    // and not each poll. For example, with 30000 ms and 29990 ms already spent, the next poll
    // waits at most 10 ms.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A poll timeout or an interruption just loops back, and the deadline check then ends the
    // loop. A hang-up makes poll return, and the following read returns 0.
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // EOF: every writer is gone (the host must not hold our pipe)
    r.output.append(buf, size_t(n));
  }
  close(fds[0]);
  // The program is then polled without blocking until the same deadline. A program that closed its
  // output but keeps running is still treated as timed out.
  int status = 0;
  pid_t w;
  while ((w = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // w is 0 when the deadline passed and -1 on error. Either way the program is killed and waited
  // for, so no zombie remains, and exit_code stays -1.
  if (w != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.output += "\n[timed out]";
    return r;
  }
  // For example, a normal exit(1) gives 1, and a program killed by SIGKILL (9) gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Checks the condition every 10 ms. A final check after the deadline keeps a condition that turned
// true during the last sleep from counting as a failure.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Keeps only the records of the given pid, in log order, so states written by another host process
// of the same service are not mixed in.
std::vector<uint32_t> states_of(int64_t pid) {
  std::vector<uint32_t> states;
  for (const auto& r : read_status_log(kName))
    if (r.pid == pid) states.push_back(r.status.dwCurrentState);
  return states;
}

bool has_state(int64_t pid, uint32_t state) {
  for (uint32_t s : states_of(pid))
    if (s == state) return true;
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// gtest builds a fresh fixture for every test, so each test gets its own TempRegistry. lib_ is the
// fake service library found next to the test programs in bin_.
class ServiceHost : public ::testing::Test {
 protected:
  void TearDown() override {
    // Never leave a host behind, whatever failed.
    HostRecord host;
    if (read_host_record(kName, host) && host.running) {
      // pidfd_open fails when no process has that pid, and then nothing is signalled.
      int fd = int(syscall(SYS_pidfd_open, pid_t(host.pid), 0));
      if (fd >= 0) {
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        close(fd);
      }
    }
    if (HasFailure()) {
      // The host's output file lives under the temporary registry folder, so it is printed only
      // while that folder still exists, and only when the test failed.
      std::cerr << "host output:\n" << read_file(tr_.dir() + "/services/orvo_fake_svc.out") << "\n";
    }
    // Cleared so that a delay set by one test does not reach the programs spawned in the next.
    unsetenv("ORVO_FAKE_SERVICE_DELAY_MS");
  }

  RunResult installer(std::vector<std::string> commands) {
    // This builds an argument list like: service_installer <lib_> install start.
    commands.insert(commands.begin(), {bin_ + "/service_installer", lib_});
    return run(commands);
  }

  // Waits for the host to report RUNNING and answers its pid.
  int64_t running_host() {
    HostRecord host;
    bool ok = wait_until([&] {
      // All three conditions must hold: a record exists, it says running, and a RUNNING status
      // came from that same pid, because the record alone can claim running before the service has
      // reported it.
      return read_host_record(kName, host) && host.running && has_state(host.pid, SERVICE_RUNNING);
    });
    EXPECT_TRUE(ok) << "the host did not report RUNNING";
    return ok ? host.pid : 0;
  }

  HostRecord ended_host(int64_t pid) {
    HostRecord host;
    bool ok = wait_until([&] {
      // Matching the pid keeps a record from another host from being accepted. On timeout the last
      // record read is still returned, with a test failure noted.
      return read_host_record(kName, host) && host.pid == pid && host.exited && !host.running;
    });
    EXPECT_TRUE(ok) << "the host did not end";
    return host;
  }

  TempRegistry tr_;
  const std::string bin_ = platform::program_folder();
  const std::string lib_ = bin_ + "/libplatform_fake_service.so";
};

TEST_F(ServiceHost, InstallerStartsAndTheStopControlEndsTheHost) {
  RunResult r = installer({"install", "start"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The installer prints one line per command: the library function it called and the value that
  // function returned.
  EXPECT_EQ(r.output, "ServiceInstall -> 1\nServiceStart -> 1\n");

  reg::Value v;
  ASSERT_TRUE(reg::get_value(reg::HKEY_LOCAL_MACHINE, kSvchostKey, kName, v));
  EXPECT_EQ(v.multi, std::vector<std::string>{kName});
  ASSERT_TRUE(reg::get_value(reg::HKEY_LOCAL_MACHINE,
                             std::string(kServicesKey) + "\\" + kName + "\\Parameters", "ServiceDll", v));
  EXPECT_EQ(v.type, reg::REG_EXPAND_SZ);
  EXPECT_EQ(v.text, lib_);

  int64_t pid = running_host();
  ASSERT_NE(pid, 0);
  // Before any control arrives, only START_PENDING and then RUNNING are logged. Only the RUNNING
  // record accepts the stop control.
  EXPECT_EQ(states_of(pid), (std::vector<uint32_t>{SERVICE_START_PENDING, SERVICE_RUNNING}));
  auto log = read_status_log(kName);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status.dwWaitHint, 500u);
  EXPECT_EQ(log[0].status.dwControlsAccepted, 0u);
  EXPECT_EQ(log[1].status.dwControlsAccepted, SERVICE_ACCEPT_STOP);

  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, kName, SERVICE_ALL_ACCESS);
  ASSERT_NE(s, 0u);
  SERVICE_STATUS st;
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  // Interrogate reaches the handler, which reports again.
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // The interrogate control adds a third record, a second RUNNING.
  EXPECT_EQ(states_of(pid).size(), 3u);

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  HostRecord host = ended_host(pid);
  EXPECT_EQ(host.exit_code, 0);
  // The full history has five records: the two from starting, the one added by interrogate, and
  // the two written while stopping.
  EXPECT_EQ(states_of(pid), (std::vector<uint32_t>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING,
                                                   SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  // Once the service is stopped, a stop control is refused with ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  CloseServiceHandle(s);
  CloseServiceHandle(m);
}

TEST_F(ServiceHost, InProcessStartAndInstallerUninstall) {
  std::string err;
  void* lib = platform::load_library(lib_, &err);
  ASSERT_NE(lib, nullptr) << err;
  // ServiceInstall is called from the library loaded into this test process, and the service is
  // then started from this process too.
  auto install = reinterpret_cast<bool (*)()>(platform::get_proc(lib, "ServiceInstall"));
  ASSERT_NE(install, nullptr);
  ASSERT_TRUE(install());

  // Started from this process, the host is our child: it is reaped and its real exit recorded.
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, kName, SERVICE_START | SERVICE_QUERY_STATUS);
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  int64_t pid = running_host();
  ASSERT_NE(pid, 0);

  RunResult r = installer({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "ServiceUnInstall -> 1\n");
  HostRecord host = ended_host(pid);
  EXPECT_EQ(host.exit_code, 0);
  EXPECT_EQ(states_of(pid), (std::vector<uint32_t>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                                   SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_FALSE(reg::key_exists(reg::HKEY_LOCAL_MACHINE, std::string(kServicesKey) + "\\" + kName));
  // After uninstall the service entry is gone, so OpenServiceA returns 0.
  EXPECT_EQ(OpenServiceA(m, kName, SERVICE_START), 0u);

  // A second uninstall finds nothing to remove. ServiceUnInstall then returns 0, and the installer
  // exits with 1.
  r = installer({"uninstall"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.output, "ServiceUnInstall -> 0\n");
  CloseServiceHandle(s);
  CloseServiceHandle(m);
}

TEST_F(ServiceHost, AQuotedImagePathWithABlankStarts) {
  RunResult r = installer({"install"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, kName, SERVICE_ALL_ACCESS);
  ASSERT_NE(s, 0u);
  // The image path quotes a program path that contains blanks, followed by -k and the service
  // name.
  const std::string image = std::string("\"C:\\Program Files\\Orvo Host\\svchost.exe\" -k ") + kName;
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, image.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  int64_t pid = running_host();
  ASSERT_NE(pid, 0);
  // The host learnt which service the store started it for.
  std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
  std::string entries(std::istreambuf_iterator<char>(env), {});
  // Entries in /proc/<pid>/environ are separated by NUL bytes. Enclosing the searched entry in
  // NULs makes it match a whole entry rather than the tail of another variable.
  EXPECT_NE(entries.find(std::string(1, '\0') + kServiceStartEnv + "=" + kName + std::string(1, '\0')),
            std::string::npos);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(ended_host(pid).exit_code, 0);

  // An unclosed quote names no program.
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   "\"C:\\Orvo\\svchost.exe -k x", nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr));
  // With the quote left open, StartServiceA fails with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseServiceHandle(s);
  CloseServiceHandle(m);
}

TEST_F(ServiceHost, AKilledHostIsReapedAndItsEndRecorded) {
  std::string err;
  void* lib = platform::load_library(lib_, &err);
  ASSERT_NE(lib, nullptr) << err;
  auto install = reinterpret_cast<bool (*)()>(platform::get_proc(lib, "ServiceInstall"));
  ASSERT_TRUE(install && install());
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, kName, SERVICE_START);
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  int64_t pid = running_host();
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kill(pid_t(pid), SIGKILL), 0);
  // Only the spawner can tell this end: the host had no chance to note it.
  HostRecord host = ended_host(pid);
  // 128 + SIGKILL (9) gives 137, the same convention that run uses.
  EXPECT_EQ(host.exit_code, 128 + SIGKILL);
  int status;
  // -1 with ECHILD shows that this process has no unreaped child under that pid any more.
  EXPECT_EQ(waitpid(pid_t(pid), &status, WNOHANG), -1) << "the host was left a zombie";
  EXPECT_EQ(errno, ECHILD);
  CloseServiceHandle(s);
  CloseServiceHandle(m);
}

TEST_F(ServiceHost, StopBeforeTheHandlerIsRegisteredIsNotLost) {
  // The variable reaches the installer and the host through environ. The stop below is sent as
  // soon as the installer returns, without waiting for RUNNING.
  setenv("ORVO_FAKE_SERVICE_DELAY_MS", "300", 1);
  RunResult r = installer({"install", "start"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  HostRecord host;
  ASSERT_TRUE(read_host_record(kName, host));
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, kName, SERVICE_STOP);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  host = ended_host(host.pid);
  EXPECT_EQ(host.exit_code, 0);
  auto states = states_of(host.pid);
  ASSERT_FALSE(states.empty());
  // Only the final state and the presence of STOP_PENDING are checked, because the earlier records
  // depend on timing.
  EXPECT_EQ(states.back(), SERVICE_STOPPED);
  EXPECT_TRUE(has_state(host.pid, SERVICE_STOP_PENDING));
  CloseServiceHandle(s);
  CloseServiceHandle(m);
}

TEST_F(ServiceHost, SigintStopsTheHost) {
  RunResult r = installer({"install", "start"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  int64_t pid = running_host();
  ASSERT_NE(pid, 0);
  // SIGINT is expected to end the host the same way a stop control does: exit code 0 and STOPPED
  // as the last state.
  ASSERT_EQ(kill(pid_t(pid), SIGINT), 0);
  HostRecord host = ended_host(pid);
  EXPECT_EQ(host.exit_code, 0);
  EXPECT_EQ(states_of(pid).back(), SERVICE_STOPPED);
}

TEST(ServiceHostConfig, BadConfigurationIsRefusedClearly) {
  const std::string bin = platform::program_folder();
  const std::string params = std::string(kServicesKey) + "\\svc\\Parameters";
  // group writes the value "g" under the svchost key. dll writes ServiceDll under the Parameters
  // key of the service "svc".
  auto group = [](reg::Value v) { reg::set_value(reg::HKEY_LOCAL_MACHINE, kSvchostKey, "g", v); };
  auto dll = [&](reg::Value v) { reg::set_value(reg::HKEY_LOCAL_MACHINE, params, "ServiceDll", v); };
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const std::string& dir)> setup;
    int exit_code;
    const char* message;
  } cases[] = {
      {"no arguments", {}, nullptr, 2, "usage"},
      {"no group", {"-k"}, nullptr, 2, "usage"},
      {"wrong switch", {"-x", "g"}, nullptr, 2, "usage"},
      {"unknown group", {"-k", "g"}, nullptr, 1, "is not registered"},
      {"group is a text", {"-k", "g"}, [&](const std::string&) { group(reg::Value::sz("svc")); }, 1,
       "not a multi-string"},
      {"group of empty names", {"-k", "g"},
       [&](const std::string&) { group(reg::Value::multi_sz({"", ""})); }, 1, "names no service"},
      {"no ServiceDll", {"-k", "g"}, [&](const std::string&) { group(reg::Value::multi_sz({"svc"})); }, 1,
       "has no ServiceDll"},
      {"ServiceDll not a text", {"-k", "g"},
       [&](const std::string&) {
         group(reg::Value::multi_sz({"svc"}));
         dll(reg::Value::dw(1));
       },
       1, "is not a text"},
      {"missing library", {"-k", "g"},
       [&](const std::string&) {
         group(reg::Value::multi_sz({"svc"}));
         dll(reg::Value::expand_sz("/nonexistent/libnope.so"));
       },
       1, "cannot load"},
      {"library without ServiceMain", {"-k", "g"},
       [&](const std::string&) {
         group(reg::Value::multi_sz({"svc"}));
         dll(reg::Value::expand_sz(bin + "/libplatform.so"));
       },
       1, "has no ServiceMain"},
      {"damaged hive", {"-k", "g"},
       [](const std::string& dir) { std::ofstream(dir + "/HKLM.hive") << "not a hive\n"; }, 1, "damaged"},
  };
  for (const auto& c : cases) {
    // A new TempRegistry for each case keeps one case's setup from affecting the next. Usage
    // errors are expected to exit with 2 and configuration errors with 1.
    TempRegistry tr;
    if (c.setup) c.setup(tr.dir());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), bin + "/svchost");
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.output;
    // Each case only needs its message to appear somewhere in the combined output, not to match
    // exactly.
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": " << r.output;
  }
}

TEST(ServiceInstaller, RefusesBadUsage) {
  const std::string bin = platform::program_folder();
  const std::string installer = bin + "/service_installer";
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{installer}, "usage"},
      {{installer, bin + "/libplatform_fake_service.so"}, "usage"},
      {{installer, bin + "/libplatform_fake_service.so", "bogus"}, "unknown command"},
      {{installer, "/nonexistent/lib.so", "install"}, "cannot load"},
      {{installer, bin + "/libplatform.so", "install"}, "has no ServiceInstall"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    // Every installer misuse is expected to exit with 2, even the load failures, whereas svchost
    // exits with 1 for those.
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
