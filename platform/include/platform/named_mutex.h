#pragma once
// Named mutexes (CreateMutex with a name, initially owned): an flock on a lock file in
// $XDG_RUNTIME_DIR (else /tmp/orvo-<uid>/), held for the owner's life.
#include <string>

namespace platform {

enum class NamedMutexResult {
  Created,        // this process owns it now
  AlreadyExists,  // another process holds it
  Failed,         // no lock file could be made
};

// The lock file descriptor stays open (close-on-exec) for the rest of the process.
NamedMutexResult create_named_mutex(const std::string& name);

// The same, for an owner that releases the mutex before it ends: on Created, *lock_fd is the
// lock file descriptor that release_named_mutex takes (else -1).
NamedMutexResult create_named_mutex(const std::string& name, int* lock_fd);
// ReleaseMutex + CloseHandle: closes the descriptor, so another process may take the mutex.
void release_named_mutex(int lock_fd);

// The lock file that stands for `name`.
std::string named_mutex_path(const std::string& name);

}  // namespace platform
