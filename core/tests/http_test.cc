// The HEAD request's failures and their log texts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "http.h"
#include "log_capture.h"
#include "servers.h"

namespace core_testing {
namespace {

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool head(const std::string& address, uint64_t* length = nullptr) {
  http request;
  request.set_source(address, 0);
  request.set_flags(http::kHead);
  bool ok = request.run();
  if (length) *length = request.content_length();
  return ok;
}

TEST(Http, ABadAddressIsLoggedAndFails) {
  log_capture log;
  EXPECT_FALSE(head("https://127.0.0.1/v/a.flv"));
  EXPECT_TRUE(log.contains("ERROR 1_1: http download analyze_url fail:"));
  EXPECT_TRUE(log.contains("ERROR 1: http download initial, analyze_url, connect,request fail:"));
}

TEST(Http, ARefusedConnectionIsLoggedAndFails) {
  log_capture log;
  EXPECT_FALSE(head("http://127.0.0.1:" + std::to_string(closed_port()) + "/v/a.flv"));
  EXPECT_TRUE(log.contains("ERROR 1: http download initial, analyze_url, connect,request fail:"));
  EXPECT_FALSE(log.contains("ERROR 1_1"));
}

TEST(Http, AnyStatusButRedirectIsAnAnswer) {
  nginx_server nginx;
  uint64_t length = 0;
  EXPECT_TRUE(head(nginx.url("/v/abc/missing.flv"), &length));  // 404 with its page's length
  EXPECT_GT(length, 0u);
  EXPECT_EQ(nginx.count("\"HEAD /v/abc/missing.flv HTTP/1.1\" 404"), 1);
  EXPECT_TRUE(head(nginx.url("/r/abc/clip.flv?x=1#part"), &length));
  EXPECT_EQ(length, 104857600u);
  EXPECT_EQ(nginx.count("127.0.0.2 \"HEAD /v/abc/clip.flv?x=1 HTTP/1.1\" 200"), 1);
}

TEST(Http, ACancelledRequestFailsAtOnce) {
  fixture_server silent = start_bad_server("silent");
  http request;
  request.set_source(url_of(silent, "/v/a.flv"), 0);
  request.set_flags(http::kHead);
  request.cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(request.run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(count_lines(silent.log, "HEAD"), 0);
}

TEST(Http, ASilentServerCostsOneTimeOut) {
  fixture_server silent = start_bad_server("silent");
  http request;
  request.set_source(url_of(silent, "/v/a.flv"), 0);
  request.set_flags(http::kHead);
  request.set_timeout_ms(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(request.run());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace core_testing
