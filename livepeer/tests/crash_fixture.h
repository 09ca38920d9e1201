#pragma once
// The crash receiver of the crash tests: testing/stats_server.py on the fixed crash port 5255,
// logging every request with its body.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture_process.h"
#include "update_fixture.h"

namespace livepeer::testing {

struct crash_receiver {
  orvo_testing::fixture_server server;
  explicit crash_receiver(bool hold = false) {
    std::vector<std::string> args = {"--port", "5255"};
    if (hold) args.push_back("--hold");
    server = orvo_testing::start_python_fixture("stats_server.py", args);
  }
  // The logged POST requests, once there are `at_least` of them or 3 s have passed.
  std::vector<std::string> posts(size_t at_least = 1, int ms = 3000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      std::vector<std::string> out;
      for (const std::string& line : orvo_testing::read_lines(server.log))
        if (line.find("\"request\":\"POST ") != std::string::npos) out.push_back(line);
      if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// The upper-case MD5 of `text` as Python's hashlib gives it.
inline std::string upper_md5_by_python(const std::string& text) {
  temp_folder dir;
  const std::string path = dir.path() + "/text";
  write_file(path, text);
  std::string out = run_capture(
      {"/usr/bin/python3", "-c",
       "import hashlib, sys; print(hashlib.md5(open(sys.argv[1], 'rb').read()).hexdigest().upper())", path});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace livepeer::testing
