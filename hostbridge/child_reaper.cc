/*
 * Reaps children handed over as pidfds, on one background thread that waits for each pidfd to
 * become readable. Add stores the fd under the mutex, starts the thread on first use and wakes it
 * so a poll already waiting rebuilds its set. Run copies the list under the lock each round, so a
 * new fd is watched only after that wake. The destructor sets stopping_, wakes, joins, then closes
 * whatever was not reaped.
 */
#include "child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/process.h"

namespace CLIENT {

// If eventfd fails, the thread never starts and handed-over pidfds are only closed by the
// destructor.
ChildReaper::ChildReaper() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock before waking, so Run's next check of stopping_ returns instead of
    // polling again.
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, so no poll still watches them.
  for (int fd : pidfds_) close(fd);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void ChildReaper::Add(int pidfd) {
  if (pidfd < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  pidfds_.push_back(pidfd);
  if (!thread_.joinable() && wake_fd_ >= 0) thread_ = std::thread([this] { Run(); });
  Wake();
}

size_t ChildReaper::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pidfds_.size();
}

void ChildReaper::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
}

void ChildReaper::Run() {
  for (;;) {
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      fds.push_back({wake_fd_, POLLIN, 0});
      for (int fd : pidfds_) fds.push_back({fd, POLLIN, 0});
    }
    // No timeout: only a child's end or a wake returns.
    int rc = poll(fds.data(), fds.size(), -1);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    // Reading resets the eventfd counter; without it poll would report the wake fd ready on every
    // later round.
    if (fds[0].revents) {
      uint64_t count;
      ssize_t n = read(wake_fd_, &count, sizeof count);
      (void)n;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      platform::reap_process(fds[i].fd);
      for (auto it = pidfds_.begin(); it != pidfds_.end(); ++it) {
        if (*it == fds[i].fd) {
          pidfds_.erase(it);
          break;
        }
      }
      // Closed after leaving pidfds_, since the list owns the descriptor.
      close(fds[i].fd);
    }
  }
}

}  // namespace CLIENT
