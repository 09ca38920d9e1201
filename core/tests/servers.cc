#include "servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace core_testing {
namespace {

bool sparse_file(const std::string& path, off_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, size) == 0;
  close(fd);
  return ok;
}

}  // namespace

nginx_server::nginx_server() {
  EXPECT_TRUE(sparse_file(root.path() + "/v/abc/clip.flv", 104857600));
  EXPECT_TRUE(sparse_file(root.path() + "/v/big/huge.flv", 274743689217));
  server = start_python_fixture("nginx_runner.py", {"--root", root.path()});
  EXPECT_NE(server.port, 0) << "nginx did not start";
}

std::string nginx_server::url(const std::string& path, const char* host) const {
  return "http://" + std::string(host) + ":" + std::to_string(server.port) + path;
}

int nginx_server::count(const std::string& text, int at_least) const {
  return wait_lines(server.log, text, at_least);
}

fixture_server start_bad_server(const std::string& default_mode, int port) {
  fixture_server s = start_python_fixture(
      "bad_http_server.py", {"--port", std::to_string(port), "--default", default_mode});
  EXPECT_NE(s.port, 0) << "bad_http_server.py did not start";
  return s;
}

fixture_server start_stats_server(int port) {
  fixture_server s = start_python_fixture("stats_server.py", {"--port", std::to_string(port)});
  EXPECT_NE(s.port, 0) << "stats_server.py did not start";
  return s;
}

std::string url_of(const fixture_server& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port) + path;
}

int count_lines(const std::string& log, const std::string& text) {
  int n = 0;
  for (const auto& line : read_lines(log))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

int wait_lines(const std::string& log, const std::string& text, int at_least, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int n = count_lines(log, text);
  while (n < at_least && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = count_lines(log, text);
  }
  return n;
}

}  // namespace core_testing
