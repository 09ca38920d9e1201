/*
 * Starts and queries the Python fixture servers the engine's tests run against, and prepares the
 * files they need. Each constructor or starter writes its inputs (sparse videos, a JSON config)
 * and launches its script through start_python_fixture. A port of 0 counts as a failed start and
 * is recorded as a nonfatal expectation. Test media is made and measured by media.py with a 60 s
 * limit, and each maker checks the file on disk rather than the script's output. Log polling
 * rereads the whole log every 10 ms until enough lines match or time runs out.
 */
#include "servers.h"
#include "free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace core_testing {
namespace {

// ftruncate sets the length without writing any data, so on file systems that support sparse files
// even the 274743689217-byte video takes almost no space; returns false if open or ftruncate
// fails.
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
  // The files are created first so that nginx serves them from its first request.
  server = start_python_fixture("nginx_runner.py", {"--root", root.path()});
  EXPECT_NE(server.port, 0) << "nginx did not start";
}

std::string nginx_server::url(const std::string& path, const char* host) const {
  return "http://" + std::string(host) + ":" + std::to_string(server.port) + path;
}

// Relies on wait_lines's default 3000 ms timeout.
int nginx_server::count(const std::string& text, int at_least) const {
  return wait_lines(server.log, text, at_least);
}

fixture_server start_bad_server(const std::string& default_mode, int port,
                                const std::string& root) {
  fixture_server s = start_python_fixture(
      "bad_http_server.py",
      {"--port", std::to_string(port), "--default", default_mode, "--root", root});
  EXPECT_NE(s.port, 0) << "bad_http_server.py did not start";
  return s;
}

fixture_server start_stats_server(int port) {
  fixture_server s = start_python_fixture("stats_server.py", {"--port", std::to_string(port)});
  EXPECT_NE(s.port, 0) << "stats_server.py did not start";
  return s;
}

index_fixture::index_fixture(const std::string& config_json) {
  std::string config = folder.path() + "/config.json";
  write_file(config, config_json);
  server = start_python_fixture("index_server.py", {"--config", config});
  EXPECT_NE(server.port, 0) << "index_server.py did not start";
}

std::string index_fixture::base() const { return "http://127.0.0.1:" + std::to_string(server.port); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

namespace {

std::string media(const std::vector<std::string>& args) {
  return run_python_script("media.py", args, 60000);
}

bool exists_with_size(const std::string& path) {
  std::error_code ec;
  // With an error_code, file_size returns uintmax_t(-1) on failure, which is above 0, so the !ec
  // check is what rejects a missing file.
  return std::filesystem::file_size(path, ec) > 0 && !ec;
}

}  // namespace

std::string media_digests::record() const {
  // The digests follow md5= back to back with no separator, in the order digests_of read them.
  std::string text = "<div id=\"ovdata\">rid=" + rid + "||flen=" + std::to_string(length) + "||md5=";
  for (const auto& d : md5) text += d;
  return text;
}

bool make_random_file(const std::string& path, uint64_t size, int seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  media({"random", "--out", path, "--size", std::to_string(size), "--seed", std::to_string(seed)});
  std::error_code ec;
  // A failed run leaves no file or a different size, and the error value uintmax_t(-1) never
  // equals size, so either case gives false.
  return std::filesystem::file_size(path, ec) == size && !ec;
}

bool make_flv_file(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  media({"flv", "--out", path});
  return exists_with_size(path);
}

bool make_flipped_copy(const std::string& src, const std::string& out, uint64_t offset) {
  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  media({"flip", "--src", src, "--out", out, "--offset", std::to_string(offset)});
  return exists_with_size(out);
}

media_digests digests_of(const std::string& path) {
  media_digests d;
  std::istringstream lines(media({"digests", "--file", path}));
  // Reads whitespace-separated key and value pairs and skips unknown keys; each md5 pair is
  // appended, keeping the script's order, and a non-numeric value for a numeric key throws from
  // stoull or stoul.
  for (std::string key, value; lines >> key >> value;) {
    if (key == "length") d.length = std::stoull(value);
    else if (key == "rid") d.rid = value;
    else if (key == "size") d.size = uint32_t(std::stoul(value));
    else if (key == "count") d.count = uint32_t(std::stoul(value));
    else if (key == "md5") d.md5.push_back(value);
  }
  return d;
}

int closed_port() { return free_loopback_port(); }

std::string url_of(const fixture_server& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port) + path;
}

// A line counts once even if it contains text several times.
int count_lines(const std::string& log, const std::string& text) {
  int n = 0;
  for (const auto& line : read_lines(log))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

int wait_lines(const std::string& log, const std::string& text, int at_least, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Counting before the loop means an already met count returns without sleeping; on timeout the
  // last count is returned as it is, e.g. at_least 2 with one matching line returns 1 after 3000
  // ms.
  int n = count_lines(log, text);
  while (n < at_least && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = count_lines(log, text);
  }
  return n;
}

}  // namespace core_testing
