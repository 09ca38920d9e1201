/*
 * Tests the HTTP client against OneShot, a loopback server that takes a single connection. get is
 * checked for status and body, the body cap, and failure on an unreachable port, an unsupported
 * scheme, a malformed URL or a set cancel flag. get_stream is checked for passing the body to a
 * sink only after a hook that runs once, keeping nothing in r.body, and for its curl codes at each
 * ending. crack_url's parts and error codes close the file. OneShot accepts on its own thread, and
 * received() joins that thread before it returns the request text.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// One-shot HTTP server on 127.0.0.1: answers the first request with `answer`, then closes, or
// with `hold` keeps the connection silent until the server goes. Keeps what it received.
class OneShot {
 public:
  // Binding to port 0 lets the kernel pick a port, which getsockname then reads back.
  explicit OneShot(std::string answer, bool hold = false) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves one connection with a single recv of at most 4096 bytes, so received_
    // holds only that first chunk. With hold, it drains until the peer closes or the socket is
    // shut down.
    thread_ = std::thread([this, hold] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The connection is published atomically so the main thread can shut it down and wake a
      // blocked recv.
      conn_ = c;
      char buf[4096];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) received_.assign(buf, size_t(n));
      // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
      // process.
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (hold)
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
      close(c);
    });
  }
  ~OneShot() {
    int c = conn_.load();
    // Shutting down the connection ends the hold loop, and shutting down the listener lets a
    // pending accept return, so join cannot hang.
    if (c >= 0) shutdown(c, SHUT_RDWR);
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // What arrived, once the server thread has ended (after the client is done).
  std::string received() {
    int c = conn_.load();
    // Only reading is shut down here; the answer has already been sent.
    if (c >= 0) shutdown(c, SHUT_RD);
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::string answer_;
  int fd_;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::string received_;
  std::thread thread_;
};

TEST(HttpClient, Get) {
  OneShot ok("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  platform::http::Response r = platform::http::get(ok.url("/x"));
  EXPECT_TRUE(r.ok) << r.error;
  // A 404 still counts as ok, because the status is reported apart from transport success.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "hello");

  OneShot big("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
              std::string(100, 'x'));
  platform::http::Options small;
  // The 100-byte Content-Length is over the 10-byte cap, so the response is marked too_large and
  // the body is dropped.
  small.max_body = 10;
  r = platform::http::get(big.url("/"), small);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.too_large);
  EXPECT_TRUE(r.body.empty());
}

TEST(HttpClient, Failures) {
  // Port 1 on loopback is expected to have no listener.
  platform::http::Response r = platform::http::get("http://127.0.0.1:1/");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(platform::http::get("file:///etc/hostname").ok);
  EXPECT_FALSE(platform::http::get("not a url").ok);
  // The cancel flag is already set, so the request fails even though the server would accept.
  std::atomic<bool> cancel{true};
  platform::http::Options o;
  o.cancel = &cancel;
  OneShot never("");
  EXPECT_FALSE(platform::http::get(never.url("/"), o).ok);
}

TEST(HttpClient, StreamDeliversPiecesAndKeepsNothing) {
  const std::string body(300000, 'b');
  OneShot server("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" + body);
  platform::http::Options o;
  o.user_agent = "p2sp";
  o.total_timeout_ms = 0;
  std::string got;
  int hooks = 0;
  platform::http::Response r = platform::http::get_stream(
      server.url("/p?q=1"), o,
      [&](const char* data, size_t n) {
        // Each piece of data must arrive after the hook has run exactly once.
        EXPECT_EQ(hooks, 1);
        got.append(data, n);
        return true;
      },
      [&] {
        ++hooks;
        return true;
      });
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.connected);
  EXPECT_EQ(r.curl_code, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(got, body);
  EXPECT_EQ(hooks, 1);
  std::string request = server.received();
  // rfind at position 0 tests for a prefix, so the request line must come first.
  EXPECT_EQ(request.rfind("GET /p?q=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: p2sp\r\n"), std::string::npos) << request;
}

TEST(HttpClient, StreamEndings) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  auto keep = [](const char*, size_t) { return true; };
  {  // the hook refuses: connected, but no request goes out
    OneShot server(head);
    // The hook refuses after connecting, so nothing is sent and the server's single recv gets
    // nothing.
    platform::http::Response r = platform::http::get_stream(server.url("/"), {}, keep, [] { return false; });
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.curl_code, 42);  // CURLE_ABORTED_BY_CALLBACK
    EXPECT_EQ(server.received(), "");
  }
  {  // the sink stops the transfer
    OneShot server(head + std::string(100000, 'x'));
    platform::http::Response r = platform::http::get_stream(
        server.url("/"), {}, [](const char*, size_t) { return false; });
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.curl_code, 23);  // CURLE_WRITE_ERROR
  }
  {  // nobody listens
    platform::http::Response r = platform::http::get_stream("http://127.0.0.1:1/", {}, keep);
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.curl_code, 7);  // CURLE_COULDNT_CONNECT
  }
  {  // the body stalls: the stall limit ends it, while there is no total limit
    // With hold, the server sends the headers and 1000 of the 100000 announced bytes and then goes
    // silent, so only the one-second stall limit can end the transfer. The 20-second bound shows
    // that nothing longer was waited for.
    OneShot server(head + std::string(1000, 'x'), true);
    platform::http::Options o;
    o.total_timeout_ms = 0;
    o.stall_seconds = 1;
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    platform::http::Response r = platform::http::get_stream(server.url("/"), o, [&](const char*, size_t n) {
      bytes += n;
      return true;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.curl_code, 28);  // CURLE_OPERATION_TIMEDOUT
    EXPECT_EQ(bytes, 1000u);
  }
}

TEST(HttpClient, CrackUrl) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  };
  // An absent port becomes 80 or 443 by scheme, an empty path becomes "/", the query and fragment
  // are dropped, the scheme is lowercased and an IPv6 host keeps its brackets.
  const Case good[] = {
      {"http://h.invalid/p/a.zip?v=2#top", "http", "h.invalid", 80, "/p/a.zip"},
      {"https://h.invalid/x", "https", "h.invalid", 443, "/x"},
      {"HTTP://h.invalid:8080", "http", "h.invalid", 8080, "/"},
      {"http://[::1]:81/a", "http", "[::1]", 81, "/a"},
  };
  for (const Case& c : good) {
    platform::http::UrlParts p;
    // Starting at -1 shows that a success writes 0 into error.
    int error = -1;
    ASSERT_TRUE(platform::http::crack_url(c.url, p, &error)) << c.url << " " << error;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
  }
  for (const char* bad : {"ftp://x", "file:///etc/hostname", "not a url", "", "http://"}) {
    platform::http::UrlParts p;
    int error = 0;
    EXPECT_FALSE(platform::http::crack_url(bad, p, &error)) << bad;
    EXPECT_NE(error, 0) << bad;
  }
  int error = 0;
  platform::http::UrlParts p;
  EXPECT_FALSE(platform::http::crack_url("ftp://x", p, &error));
  EXPECT_EQ(error, 5);  // CURLUE_UNSUPPORTED_SCHEME
}

}  // namespace
