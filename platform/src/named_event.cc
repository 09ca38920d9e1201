/*
 * Provides a named cross-process event on a POSIX named semaphore. Create opens or creates it,
 * Open attaches only to an existing one, Set posts it, and Wait takes one post or times out.
 * named_object_name maps each name to a per-user prefix followed by the name with unsafe
 * characters replaced.
 */
#include "platform/named_event.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

// sem_open adds "sem." in /dev/shm, so the name (with its '/') may take NAME_MAX - 4 bytes.
constexpr size_t kMaxName = 251;

// 32-bit FNV-1a hash, used here to fold the runtime folder path into the prefix.
uint32_t fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string named_object_name(const std::string& name) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  char prefix[64];
  // The prefix ties names to the user id and to the runtime folder, so different users or sessions
  // reach different semaphores. An unset variable hashes as empty.
  snprintf(prefix, sizeof prefix, "/orvo-%u-%08x-", unsigned(getuid()),
           fnv1a(runtime ? runtime : ""));
  std::string out = prefix;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    // For example, "Global\Ready" becomes "Global_Ready" after the prefix.
    out.push_back(keep ? c : '_');
  }
  // Cut to kMaxName bytes, so names that differ only beyond that point map to the same semaphore.
  if (out.size() > kMaxName) out.resize(kMaxName);
  return out;
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name) {
  std::string sys = named_object_name(name);
  // O_CREAT without O_EXCL also opens an existing semaphore and keeps its count; a new one starts
  // unsignalled.
  sem_t* sem = sem_open(sys.c_str(), O_CREAT, 0600, 0);
  if (sem == SEM_FAILED) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(sem, sys));
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name) {
  std::string sys = named_object_name(name);
  sem_t* sem = sem_open(sys.c_str(), 0);
  if (sem == SEM_FAILED) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(sem, sys));
}

NamedEvent::~NamedEvent() { sem_close(sem_); }

// Each Set adds one count, so two Sets before any Wait let two Waits through.
bool NamedEvent::Set() { return sem_post(sem_) == 0; }

bool NamedEvent::Wait(uint32_t timeout_ms) {
  timespec deadline;
  // An absolute deadline on the monotonic clock, so wall-clock changes do not alter the wait, and
  // retries after EINTR keep the same deadline.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Removes only the name: handles that are already open keep working, and a later Create makes a
// fresh semaphore.
bool NamedEvent::Remove() { return sem_unlink(name_.c_str()) == 0; }

}  // namespace platform
