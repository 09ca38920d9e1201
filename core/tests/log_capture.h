#pragma once
// Collects what the code under test logs, for the scope of one test.
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace core_testing {

class log_capture {
 public:
  log_capture() {
    platform::set_log_sink([this](platform::LogChannel, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.emplace_back(text);
    });
  }
  ~log_capture() { platform::set_log_sink(nullptr); }

  bool contains(const std::string& text) { return count(text) > 0; }

  // The texts that contain `text`.
  int count(const std::string& text) { return int(matching(text).size()); }
  std::vector<std::string> matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& t : texts_)
      if (t.find(text) != std::string::npos) found.push_back(t);
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace core_testing
