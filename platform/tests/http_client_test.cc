#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// One-shot HTTP server on 127.0.0.1: answers the first request with `answer` and closes.
class OneShot {
 public:
  explicit OneShot(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      (void)n;
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~OneShot() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string answer_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, Get) {
  OneShot ok("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  platform::http::Response r = platform::http::get(ok.url("/x"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "hello");

  OneShot big("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
              std::string(100, 'x'));
  platform::http::Options small;
  small.max_body = 10;
  r = platform::http::get(big.url("/"), small);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.too_large);
  EXPECT_TRUE(r.body.empty());
}

TEST(HttpClient, Failures) {
  platform::http::Response r = platform::http::get("http://127.0.0.1:1/");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(platform::http::get("file:///etc/hostname").ok);
  EXPECT_FALSE(platform::http::get("not a url").ok);
  std::atomic<bool> cancel{true};
  platform::http::Options o;
  o.cancel = &cancel;
  OneShot never("");
  EXPECT_FALSE(platform::http::get(never.url("/"), o).ok);
}

}  // namespace
