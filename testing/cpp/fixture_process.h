#pragma once
// A fixture server of testing/ run by a C++ test (nginx through its runner, the Python fixture
// servers): started with an argv, its stdout read line by line with a deadline. The fixture ends
// when its stdin closes; the destructor closes it, waits a little and kills what is left.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace orvo_testing {

class fixture_process {
 public:
  explicit fixture_process(const std::vector<std::string>& argv);
  ~fixture_process();
  fixture_process(const fixture_process&) = delete;
  fixture_process& operator=(const fixture_process&) = delete;

  bool running() const { return pid_ > 0; }
  // The next stdout line that starts with `prefix`, without it; "" at the deadline or the end.
  std::string expect(const std::string& prefix, int timeout_ms = 20000);

 private:
  bool read_line(std::string& line, int timeout_ms);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};

// A server from testing/: "port N" is its listening port; `log` (optional) its log file.
struct fixture_server {
  std::unique_ptr<fixture_process> process;
  int port = 0;
  std::string log;
};

// testing/<script> with the arguments, through /usr/bin/python3.
fixture_server start_python_fixture(const std::string& script, const std::vector<std::string>& args);

// A JSON string (escapes decoded) or number (as written) of a log line's key; "" when absent.
std::string json_field(const std::string& line, const std::string& key);
// A JSON text literal of `text`.
std::string json_quote(const std::string& text);
// The complete lines of a text file another program may still be appending to (empty when it
// cannot be read): a last line without its newline is not one yet.
std::vector<std::string> read_lines(const std::string& path);
// A fresh folder under the temporary folder, removed with its content by the destructor.
using temp_folder = TempDir;

// Runs argv to its end (at most `timeout_ms`) and gives its stdout.
std::string run_capture(const std::vector<std::string>& argv, int timeout_ms = 20000);
// run_capture of testing/<script> with the arguments, through /usr/bin/python3.
std::string run_python_script(const std::string& script, const std::vector<std::string>& args,
                              int timeout_ms = 60000);

}  // namespace orvo_testing
