#pragma once
// The client programs the bridge started and that still run: process handle (pidfd) -> module id.
// The registry only keys on the pidfds; each belongs to the watcher of its process, which closes
// it after removing the entry, so a number in the map is never a reused descriptor.
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace CLIENT {

class ProcessRegistry {
 public:
  ProcessRegistry() = default;
  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  // A handle already present keeps its id (false).
  bool Add(int pidfd, uint64_t id);
  std::optional<uint64_t> Find(int pidfd) const;
  bool IsRunning(uint64_t id) const;
  bool Remove(int pidfd);
  // Kills every listed process (SIGKILL through its pidfd; Windows' exit code 0xFFFFFFFF has no
  // counterpart) and empties the map. The watchers then find no id.
  void TerminateAll();
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<int, uint64_t> processes_{11};
};

}  // namespace CLIENT
