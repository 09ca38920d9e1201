#pragma once
// Reaps the programs the bridge opens without watching them (the installer, xdg-open): one
// thread, started with the first child, waits on every pidfd handed over and reaps each child as
// it ends. The owner's destructor stops and joins it; children still running then are left to
// the process's end.
#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

namespace CLIENT {

class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes ownership of the pidfd.
  void Add(int pidfd);
  // Children not reaped yet.
  size_t Pending() const;

 private:
  void Run();
  void Wake();

  int wake_fd_;  // eventfd
  mutable std::mutex mutex_;
  std::vector<int> pidfds_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace CLIENT
