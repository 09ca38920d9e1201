#pragma once
// The fixture servers of the engine's suites: nginx serving sparse videos, the bad server, the
// statistics server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture_process.h"

namespace core_testing {

using namespace orvo_testing;

// nginx with the sparse files <root>/v/abc/clip.flv (104857600 bytes) and <root>/v/big/huge.flv
// (274743689217 bytes, too long for a segment plan).
struct nginx_server {
  temp_folder root;
  fixture_server server;

  nginx_server();
  std::string url(const std::string& path, const char* host = "127.0.0.1") const;
  // Access-log lines that contain `text`, once there are at least `at_least` of them or 3 s
  // have passed (nginx writes a line just after its answer).
  int count(const std::string& text, int at_least = 1) const;
};

// bad_http_server.py on an ephemeral port (or the given one), serving files from `root`.
fixture_server start_bad_server(const std::string& default_mode = "zero", int port = 0,
                                const std::string& root = ".");
// stats_server.py on the given port.
fixture_server start_stats_server(int port);

// index_server.py with the JSON config (kept in its own folder while it runs).
struct index_fixture {
  temp_folder folder;
  fixture_server server;
  explicit index_fixture(const std::string& config_json);
  std::string base() const;  // "http://127.0.0.1:<port>"
};

std::string url_of(const fixture_server& server, const std::string& path);
// A loopback TCP port that the kernel just handed out and that nobody listens on: connects are
// refused.
int closed_port();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// Test media from testing/media.py.
struct media_digests {
  uint64_t length = 0;
  std::string rid;  // MD5 of the whole file, 32 hex digits
  uint32_t size = 0;
  uint32_t count = 0;
  std::vector<std::string> md5;  // per segment
  // The index server's answer body for a known video: marker, rid, length and every digest.
  std::string record() const;
};
bool make_random_file(const std::string& path, uint64_t size, int seed);
bool make_flv_file(const std::string& path);
bool make_flipped_copy(const std::string& src, const std::string& out, uint64_t offset);
media_digests digests_of(const std::string& path);
int count_lines(const std::string& log, const std::string& text);
// count_lines, once it reaches `at_least` or after `timeout_ms`.
int wait_lines(const std::string& log, const std::string& text, int at_least, int timeout_ms = 3000);

}  // namespace core_testing
