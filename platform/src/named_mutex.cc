/*
 * Implements a cross-process named mutex as an exclusive flock on a file in the user's runtime
 * folder. The first process to lock it gets Created and keeps the descriptor; the others get
 * AlreadyExists. The lock lasts until release_named_mutex closes the descriptor or the process
 * exits.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

std::string runtime_folder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir && *dir) return dir;
  // Without XDG_RUNTIME_DIR, a per-user folder under /tmp is used. Any mkdir failure, for example
  // when the folder already exists, is ignored.
  std::string fallback = "/tmp/orvo-" + std::to_string(::getuid());
  ::mkdir(fallback.c_str(), 0700);
  return fallback;
}

// Names may hold '\' (Windows namespaces such as "Global\"): keep the file in one folder.
std::string sanitised(const std::string& name) {
  std::string out;
  for (char c : name) out += (c == '/' || c == '\\') ? '_' : c;
  return out;
}

}  // namespace

std::string named_mutex_path(const std::string& name) {
  return runtime_folder() + "/" + sanitised(name) + ".lock";
}

NamedMutexResult create_named_mutex(const std::string& name, int* lock_fd) {
  *lock_fd = -1;
  int fd = ::open(named_mutex_path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return NamedMutexResult::Failed;
  // LOCK_NB makes a lock that is already held fail at once with EWOULDBLOCK instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // The descriptor was closed first, so a failed attempt leaves neither a lock nor an open file
    // behind.
    return e == EWOULDBLOCK ? NamedMutexResult::AlreadyExists : NamedMutexResult::Failed;
  }
  *lock_fd = fd;
  return NamedMutexResult::Created;
}

NamedMutexResult create_named_mutex(const std::string& name) {
  int fd = -1;
  return create_named_mutex(name, &fd);  // fd intentionally kept open: the lock lives with the process
}

void release_named_mutex(int lock_fd) {
  if (lock_fd >= 0) ::close(lock_fd);
}

}  // namespace platform
