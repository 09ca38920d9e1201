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

// The lock file that stands for `name`.
std::string named_mutex_path(const std::string& name);

}  // namespace platform
