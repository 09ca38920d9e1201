#pragma once
// The records library's re-entrant lock with its depth count. Internal to libDataVault.so: it is
// declared here only because the exported classes hold one by value.
#include <cstdint>
#include <mutex>

class depth_lock {
 public:
  depth_lock();
  ~depth_lock();
  depth_lock(const depth_lock&) = delete;
  depth_lock& operator=(const depth_lock&) = delete;

  void lock();
  void unlock();

  // Holds the lock for its scope.
  class holder {
   public:
    explicit holder(depth_lock& lock) : lock_(lock) { lock_.lock(); }
    ~holder() { lock_.unlock(); }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;

   private:
    depth_lock& lock_;
  };

 private:
  int32_t depth_;  // entries currently held; written only by the holder of the mutex
  std::recursive_mutex mutex_;
};
