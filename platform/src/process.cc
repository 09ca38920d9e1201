/*
 * Finds programs to run, starts them with posix_spawn and then tracks each one through a pidfd.
 * spawn_process returns the pid and the pidfd; wait_process polls that pidfd for exit,
 * reap_process then collects the status without blocking, and signal_process signals through the
 * same descriptor. The pidfd must therefore stay open until the process has been reaped.
 */
#include "platform/process.h"
#include "platform/text.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

bool ends_with_exe(const std::string& s) {
  if (s.size() < 4) return false;
  return iequals(std::string_view(s).substr(s.size() - 4), ".exe");
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string program_file_path() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the returned length builds the string; failure gives an
  // empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, size_t(n));
}

std::string program_file_folder() {
  std::string self = program_file_path();
  size_t slash = self.rfind('/');
  // "/usr/bin/tool" gives "/usr/bin", "/tool" gives "/", and an empty or slashless path gives ".".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : self.substr(0, slash);
}

SpawnResult spawn_process(const std::string& path, const std::vector<std::string>& argv) {
  SpawnResult r;
  std::vector<char*> args;
  // These pointers borrow argv's strings, which stay alive for the whole call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Handles are not inherited: whatever the process has open beyond 0-2, close-on-exec or not,
  // stays with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn reports failure through its return value, not errno; r.pid and r.pidfd are left
    // as constructed.
    r.error = rc;
    return r;
  }
  // The child cannot be reaped before we wait on it, so its pid is still its own here.
  int fd = pidfd_open(pid, 0);
  if (fd < 0) {
    r.error = errno;
    // Without a pidfd the child could not be tracked, so it is killed and reaped here to leave no
    // zombie behind.
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return r;
  }
  r.pid = pid;
  r.pidfd = fd;
  return r;
}

std::string find_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  const char* path = getenv("PATH");
  if (path == nullptr) return std::string();
  std::string list = path;
  size_t start = 0;
  // The <= lets a trailing ':' yield a final empty entry; "/bin::/usr/bin" gives "/bin", "" and
  // "/usr/bin", and the middle one is skipped.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // An empty entry would mean the current folder, which is never searched.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

std::string find_program(const std::string& name, const std::string& folder) {
  // Absolute names are used unchanged, and names with a slash are joined to folder without
  // checking that they exist.
  if (!name.empty() && name[0] == '/') return name;
  if (name.find('/') != std::string::npos) return folder + "/" + name;
  // A ".exe" suffix in any case is dropped: "tool.EXE" with folder "/opt/a" tries "/opt/a/tool",
  // then PATH, and falls back to "/opt/a/tool" even when that is missing.
  std::string base = ends_with_exe(name) ? name.substr(0, name.size() - 4) : name;
  if (base.empty()) return std::string();  // names nothing: fails with ENOENT
  std::string in_folder = folder + "/" + base;
  if (exists(in_folder)) return in_folder;
  std::string on_path = find_on_path(base);
  return on_path.empty() ? in_folder : on_path;
}

bool wait_process(int pidfd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  nfds_t n = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    int rc = poll(fds, n, timeout_ms);
    // A signal restarts the wait with the full timeout.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // Any event on the pidfd counts as exit and wins over stop_fd; stop_fd alone, a timeout or a
    // poll error give false.
    if (fds[0].revents != 0) return true;
    return false;
  }
}

bool reap_process(int pidfd, int* status) {
  siginfo_t info;
  // Zeroed so that si_pid stays 0 when WNOHANG finds no exited child, which is read as "not yet".
  memset(&info, 0, sizeof info);
  for (;;) {
    int rc = waitid(P_PIDFD, id_t(pidfd), &info, WEXITED | WNOHANG);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid == 0) return false;
    break;
  }
  if (status) {
    // Builds a waitpid-style status: exit code 3 becomes 0x300, while a killed process gives just
    // its signal number.
    if (info.si_code == CLD_EXITED)
      *status = W_EXITCODE(info.si_status, 0);
    else
      *status = info.si_status & 0x7F;  // the signal, as a WIFSIGNALED status
  }
  return true;
}

bool signal_process(int pidfd, int sig) {
  // The pidfd names this one process, so a reused pid number cannot be signalled by mistake.
  return pidfd_send_signal(pidfd, sig, nullptr, 0) == 0;
}

}  // namespace platform
