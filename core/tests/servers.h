#pragma once
// The fixture servers of the engine's suites: nginx serving sparse videos, the bad server, the
// statistics server.
#include <gtest/gtest.h>

#include <string>

#include "fixture_process.h"

namespace core_testing {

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

// bad_http_server.py on an ephemeral port (or the given one).
fixture_server start_bad_server(const std::string& default_mode = "zero", int port = 0);
// stats_server.py on the given port.
fixture_server start_stats_server(int port);

std::string url_of(const fixture_server& server, const std::string& path);
int count_lines(const std::string& log, const std::string& text);
// count_lines, once it reaches `at_least` or after `timeout_ms`.
int wait_lines(const std::string& log, const std::string& text, int at_least, int timeout_ms = 3000);

}  // namespace core_testing
