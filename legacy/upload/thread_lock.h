#pragma once
// CThreadLock: the pools' lock. Recursive, because callers hold it around take while give_back
// takes it again (the stop path gives items back with the lock held).
#include <mutex>

class CThreadLock {
 public:
  CThreadLock() = default;
  virtual ~CThreadLock() = default;
  CThreadLock(const CThreadLock&) = delete;
  CThreadLock& operator=(const CThreadLock&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  // For std::lock_guard.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
};
