#pragma once
// The no-replace rename on a file system without RENAME_NOREPLACE, for one scope: every renameat2
// call fails with the given errno (EINVAL or ENOSYS) and is counted. With 0 the system's call
// stays. The system's call is back when the object goes.
#include <errno.h>

#include <atomic>

#include "platform/rename.h"

class ScopedFlaglessRename {
 public:
  explicit ScopedFlaglessRename(int error) {
    error_ = error;
    calls_ = 0;
    platform::set_renameat2_call(error ? &refuse : nullptr);
  }
  ~ScopedFlaglessRename() { platform::set_renameat2_call(nullptr); }
  ScopedFlaglessRename(const ScopedFlaglessRename&) = delete;
  ScopedFlaglessRename& operator=(const ScopedFlaglessRename&) = delete;

  // The renameat2 calls refused so far.
  static int calls() { return calls_; }

 private:
  static int refuse(int, const char*, int, const char*, unsigned) {
    ++calls_;
    errno = error_;
    return -1;
  }
  static inline std::atomic<int> error_{0};
  static inline std::atomic<int> calls_{0};
};
