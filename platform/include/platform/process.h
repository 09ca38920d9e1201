#pragma once
// Child processes, as CreateProcess and process handles gave them: posix_spawn with an argv
// (never a shell), and a pidfd as the process handle, so that waiting and terminating never act
// on a pid that may have been reused.
//
// Whoever holds a pidfd must reap the child (reap_process) once it has ended; nothing reaps
// automatically, and the process must not set SIGCHLD to SIG_IGN.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// The running program's file (/proc/self/exe, links resolved) and its folder (no trailing '/').
std::string program_file_path();
std::string program_file_folder();

struct SpawnResult {
  int error = 0;  // 0, or the errno value of what failed (exec failures included: ENOENT, EACCES)
  pid_t pid = -1;
  int pidfd = -1;  // close-on-exec
};

// Starts the program at `path` with `argv` (argv[0] included), the caller's environment and
// current folder. The child gets descriptors 0-2 and no other.
SpawnResult spawn_process(const std::string& path, const std::vector<std::string>& argv);

// Where a program named as a Windows command line's first word is found: a path starting with
// '/' is used as it is; a name holding a '/' is taken relative to `folder`; a bare name ("X.exe"
// is "X") is looked for in `folder`, then in the search path ($PATH). The current folder is never
// searched. A name found nowhere gives `folder` + "/" + name, and an empty one "", both of which
// fail to start with ENOENT.
std::string find_program(const std::string& name, const std::string& folder);

// An executable regular file on $PATH, or empty.
std::string find_on_path(const std::string& name);

// Waits until the process ends (true) or `stop_fd` becomes readable (false). -1: no stop.
// `timeout_ms` < 0 waits without limit; a time-out gives false.
bool wait_process(int pidfd, int stop_fd = -1, int timeout_ms = -1);
// Reaps an ended child; `status` (optional) gets the wait status. False when it has not ended
// or is not our child.
bool reap_process(int pidfd, int* status = nullptr);
// Sends `sig` through the pidfd. False when the process is gone.
bool signal_process(int pidfd, int sig);

}  // namespace platform
