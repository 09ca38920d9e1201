#pragma once
// What the updater's suites share: the debug output of the code under test, files, the fixture
// servers and update sites of testing/.
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_process.h"
#include "platform/log.h"

namespace update_test {

using orvo_testing::fixture_server;
using orvo_testing::read_lines;
using orvo_testing::start_python_fixture;
using orvo_testing::temp_folder;

// The debug messages logged while it exists, one entry per message. `on_message` (optional) is
// called with each message on the thread that logs it, before it is kept.
class DebugLog {
 public:
  explicit DebugLog(std::function<void(const std::string&)> on_message = nullptr)
      : on_message_(std::move(on_message)) {
    platform::set_log_sink([this](platform::LogChannel channel, std::string_view text) {
      if (channel != platform::LogChannel::Debug) return;
      std::string message(text);
      if (on_message_) on_message_(message);
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(message));
    });
  }
  ~DebugLog() { platform::set_log_sink(nullptr); }
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Messages equal to `text`.
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& m : messages()) n += m == text;
    return n;
  }
  // Messages that hold `part`.
  size_t count_with(const std::string& part) const {
    size_t n = 0;
    for (const std::string& m : messages()) n += m.find(part) != std::string::npos;
    return n;
  }
  // The messages that equal one of `texts`, in the order they came.
  std::vector<std::string> only(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const std::string& m : messages())
      for (const std::string& t : texts)
        if (m == t) out.push_back(m);
    return out;
  }

 private:
  std::function<void(const std::string&)> on_message_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Polls `done` every 10 ms for at most `ms`; its last answer.
inline bool wait_for(const std::function<bool()>& done, int ms = 10000) {
  for (int waited = 0; !done(); waited += 10) {
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// testing/bad_http_server.py serving `root` for every path that names no other mode.
inline fixture_server start_site_server(const std::string& root) {
  return start_python_fixture("bad_http_server.py", {"--default", "file", "--root", root});
}

// The request lines of a fixture server's log ("GET /pkg/a.zip HTTP/1.1"), in order.
inline std::vector<std::string> requests(const fixture_server& server) {
  std::vector<std::string> out;
  for (const std::string& line : read_lines(server.log))
    out.push_back(orvo_testing::json_field(line, "request"));
  return out;
}

// testing/update/make_site.py with a JSON layout; true when it made the site.
inline bool make_site(const std::string& work, const std::string& layout_json) {
  const std::string layout = work + "/site-layout.json";
  write_file(layout, layout_json);
  return orvo_testing::run_python_script("update/make_site.py", {layout}) == "ok\n";
}

}  // namespace update_test
