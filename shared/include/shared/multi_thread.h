#pragma once
// The lock holder that the engine's shared classes and the stream server derive from: one
// re-entrant lock per object (a critical section re-enters), instantiated once per deriving class.
#include <mutex>

template <class T>
class multi_thread {
 public:
  multi_thread() = default;
  virtual ~multi_thread() = default;
  multi_thread(const multi_thread&) = delete;
  multi_thread& operator=(const multi_thread&) = delete;

  void lock() const { mutex_.lock(); }
  void unlock() const { mutex_.unlock(); }

  // Holds the object's lock for its scope; does nothing for a null object.
  class guard {
   public:
    explicit guard(const multi_thread* object) : object_(object) {
      if (object_) object_->lock();
    }
    ~guard() {
      if (object_) object_->unlock();
    }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

   private:
    const multi_thread* object_;
  };

 private:
  mutable std::recursive_mutex mutex_;
};
