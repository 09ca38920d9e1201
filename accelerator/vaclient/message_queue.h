#pragma once
// The hidden window's message queue: posted from any thread, read by the main thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vaclient {

// Window message 2025: the bridge ended the session.
constexpr int kMsgSessionEnded = 2025;
// WM_QUIT; its value is the exit code.
constexpr int kMsgQuit = 0x0012;

struct Message {
  int id;
  int value;
};

class MessageQueue {
 public:
  void post(int id, int value = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back({id, value});
    }
    cv_.notify_one();
  }
  Message wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    Message m = queue_.front();
    queue_.pop_front();
    return m;
  }
  // For tests: bounded.
  std::optional<Message> wait_for(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, ms, [&] { return !queue_.empty(); })) return std::nullopt;
    Message m = queue_.front();
    queue_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
};

}  // namespace vaclient
