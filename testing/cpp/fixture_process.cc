/*
 * Runs helper processes for tests with pipes on their stdin and stdout, reads their output as
 * lines under deadlines, and starts Python fixture servers that announce themselves with "port "
 * and "log " lines. Also reads and quotes JSON fields in such lines, reads log files, and captures
 * a command's output.
 */
#include "fixture_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace orvo_testing {
namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

pid_t spawn(const std::vector<std::string>& argv, int* in_fd, int* out_fd) {
  int in[2], out[2];
  // Both pipes are close-on-exec; the dup2 actions give the child its own copies on descriptors 0
  // and 1, so no other pipe end goes with it.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends whatever the outcome, so reading sees end of file once the
  // child exits; on failure the out parameters are left unset.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return -1;
  }
  *in_fd = in[1];
  *out_fd = out[0];
  return pid;
}

bool wait_exit(pid_t pid, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // A waitpid error, such as no such child any more, also counts as exited.
    if (r == pid || r < 0) return true;
    if (now_ms() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

fixture_process::fixture_process(const std::vector<std::string>& argv) {
  pid_ = spawn(argv, &stdin_fd_, &stdout_fd_);
}

fixture_process::~fixture_process() {
  // Closing stdin first gives the child end of file, and it then has 5 seconds before SIGKILL;
  // stdout stays open until the child is gone.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0 && !wait_exit(pid_, 5000)) {
    kill(pid_, SIGKILL);
    wait_exit(pid_, 5000);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool fixture_process::read_line(std::string& line, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    // pending_ keeps bytes read past the last returned newline, so one read may serve several
    // lines.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    int64_t left = deadline - now_ms();
    if (left <= 0 || stdout_fd_ < 0) return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    // A timeout or poll error goes round again, where a used-up deadline ends the loop.
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    // On end of file or a read error, a partial line stays in pending_ and is not returned.
    if (n <= 0) return false;
    pending_.append(buffer, size_t(n));
  }
}

std::string fixture_process::expect(const std::string& prefix, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  std::string line;
  // Lines without the prefix are dropped; an empty result means timeout or end of output, and also
  // an empty value after the prefix.
  while (now_ms() < deadline && read_line(line, int(deadline - now_ms())))
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  return "";
}

namespace {

std::vector<std::string> python_argv(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVO_PYTHON3, std::string(ORVO_TESTING_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

fixture_server start_python_fixture(const std::string& script,
                                    const std::vector<std::string>& args) {
  const std::vector<std::string> argv = python_argv(script, args);
  fixture_server server;
  server.process = std::make_unique<fixture_process>(argv);
  std::string port = server.process->expect("port ");
  // Port 0 marks a fixture that never printed a usable port line; the log line is read only
  // otherwise.
  server.port = port.empty() ? 0 : std::atoi(port.c_str());
  if (server.port) server.log = server.process->expect("log ", 5000);
  return server;
}

// Reads the first "key": value, with no space after the colon: for {"a":5,"b":"x\"y"} it gives 5
// for a and x"y for b; a bare value runs to the next comma or closing bracket.
std::string json_field(const std::string& line, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  size_t at = line.find(pattern);
  if (at == std::string::npos) return "";
  at += pattern.size();
  if (at >= line.size()) return "";
  if (line[at] != '"') {
    size_t end = line.find_first_of(",}]", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string out;
  for (size_t i = at + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return out;
    if (c != '\\' || i + 1 >= line.size()) {
      out += c;
      continue;
    }
    char e = line[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        if (i + 4 < line.size()) {
          out += char(std::stoi(line.substr(i + 1, 4), nullptr, 16));
          i += 4;
        }
        break;
      default: out += e;
    }
  }
  return out;
}

std::string json_quote(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\u00";
      out += digits[u >> 4];
      out += digits[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A last line without its newline is still being written: getline hands it out at the end of
  // the file, with eof set, and it is left for the next read.
  for (std::string line; std::getline(in, line) && !in.eof();) lines.push_back(line);
  return lines;
}

std::string run_capture(const std::vector<std::string>& argv, int timeout_ms) {
  int in = -1, out = -1;
  pid_t pid = spawn(argv, &in, &out);
  if (pid < 0) return "";
  // Stdin is closed at once, so the command reads end of file; output is gathered until end of
  // file or the deadline.
  close(in);
  std::string text;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  close(out);
  // Once output ends, the command gets 1 second to exit before SIGKILL; an empty result also means
  // it could not be started.
  if (!wait_exit(pid, 1000)) {
    kill(pid, SIGKILL);
    wait_exit(pid, 5000);
  }
  return text;
}

std::string run_python_script(const std::string& script, const std::vector<std::string>& args,
                              int timeout_ms) {
  return run_capture(python_argv(script, args), timeout_ms);
}

}  // namespace orvo_testing
