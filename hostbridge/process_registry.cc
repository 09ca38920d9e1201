/*
 * Maps live client pidfds to module ids behind one mutex. Each method holds the lock for its whole
 * body, so IsRunning's scan and TerminateAll's kill and clear are atomic against Add and Remove.
 */
#include "process_registry.h"

#include <signal.h>

#include "platform/process.h"

namespace CLIENT {

bool ProcessRegistry::Add(int pidfd, uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return processes_.emplace(pidfd, id).second;
}

std::optional<uint64_t> ProcessRegistry::Find(int pidfd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = processes_.find(pidfd);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}

bool ProcessRegistry::IsRunning(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // This is a linear search by value, because ids are not keys and several handles may carry the
  // same id.
  for (const auto& entry : processes_)
    if (entry.second == id) return true;
  return false;
}

bool ProcessRegistry::Remove(int pidfd) {
  std::lock_guard<std::mutex> lock(mutex_);
  return processes_.erase(pidfd) > 0;
}

void ProcessRegistry::TerminateAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : processes_)
    if (entry.first >= 0) platform::signal_process(entry.first, SIGKILL);
  processes_.clear();
}

size_t ProcessRegistry::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processes_.size();
}

}  // namespace CLIENT
