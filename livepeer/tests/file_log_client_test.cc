// The report upload over a real engine to a loopback listener in the test: the exact request, the
// file flag, the optional log parameter, how any answer or a close ends it, and the pause after a
// refused connect.
#include "net/file_log_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/counting_tcp.h"
#include "fakes/fake_clock.h"
#include "fakes/loopback.h"

namespace livepeer {
namespace {

// A loopback listener that takes one connection and reads what arrives, without blocking.
class Receiver {
 public:
  // The listener is opened with SOCK_NONBLOCK, so the accept4 in pump returns -1 at once when no
  // connection waits. A test can pass false to get a port with nothing listening; the
  // refused-connect test builds one this way for the client to dial.
  explicit Receiver(bool listening = true) : listener_(listening, SOCK_NONBLOCK) {}
  ~Receiver() {
    if (conn_ >= 0) ::close(conn_);
  }
  uint16_t port() const { return listener_.port; }
  // Accepts and reads what is there.
  void pump() {
    // Only one connection is ever taken, and later pumps reuse conn_. The socket is nonblocking,
    // so the recv loop stops at -1 once the kernel buffer is drained, or at 0 when the peer
    // closes.
    if (conn_ < 0) conn_ = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn_ < 0) return;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(conn_, buf, sizeof buf, 0)) > 0) received.append(buf, size_t(n));
  }
  // MSG_NOSIGNAL turns a send to a closed client into an error return instead of a SIGPIPE, which
  // would end the whole test process.
  void answer(const std::string& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void hang_up() {
    ::close(conn_);
    conn_ = -1;
  }

  std::string received;

 private:
  fakes::LoopbackPort listener_;
  int conn_ = -1;
};

// Steps the upload and pumps the receiver until `done`, at most two seconds of real time.
bool step_until(C_file_log_client& c, Receiver& r, const std::function<bool()>& done) {
  // The real-time bound turns a condition that is never reached into a failed assertion instead of
  // a hung test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Each pass steps the client before pumping, so bytes the client writes in a step are read in
    // the same pass.
    c.step();
    r.pump();
  }
  return true;
}

TEST(FileLogClient, ExactRequestAndAnAnswerEndsIt) {
  Receiver r;
  const std::string target = "127.0.0.1:" + std::to_string(r.port()) + "/upnp_log";
  // The arguments are target, log parameter, body and body length. The log parameter comes out as
  // the log_parameter header and the length as Content-Length.
  C_file_log_client c(target, "upnp_done", "hello", 5);
  const std::string expected =
      "POST /upnp_log HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
      "Accept-Language: zh-cn\r\nConnection: Close\r\nContent-Length: 5\r\nHost: 127.0.0.1:" +
      std::to_string(r.port()) +
      "\r\nUser-Agent: HTTP-TOOL\r\nfile_flag: 5D41402ABC4B2A76B9719D911017C592\r\n"
      "log_parameter: upnp_done\r\n\r\nhello";
  EXPECT_EQ(c.request(), expected);
  // Before any step the state is empty. It reads "sending" once the whole request has gone out.
  EXPECT_EQ(c.state(), "");
  ASSERT_TRUE(step_until(c, r, [&] { return r.received.size() >= expected.size(); }));
  EXPECT_EQ(r.received, expected);
  EXPECT_EQ(c.state(), "sending");
  // Content-Length 3 with a single body byte leaves the answer incomplete. The later "o!" supplies
  // the two missing bytes.
  r.answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nn");
  for (int i = 0; i < 20; ++i) c.step();
  EXPECT_EQ(c.state(), "sending") << "the answer is not complete yet";
  r.answer("o!");
  ASSERT_TRUE(step_until(c, r, [&] { return c.state() == "finished"; }))
      << "any complete answer, whatever its status";
}

TEST(FileLogClient, EmptyBodyNoParameterAndACloseEndsIt) {
  Receiver r;
  // An empty log parameter leaves out the log_parameter header. A zero-length body makes the
  // request end at the blank line after the headers.
  C_file_log_client c("127.0.0.1:" + std::to_string(r.port()) + "/x", "", "", 0);
  EXPECT_NE(c.request().find("\r\nfile_flag: D41D8CD98F00B204E9800998ECF8427E\r\n"),
            std::string::npos);
  EXPECT_EQ(c.request().find("log_parameter"), std::string::npos);
  EXPECT_EQ(c.request().substr(c.request().size() - 4), "\r\n\r\n");
  ASSERT_TRUE(step_until(c, r, [&] { return r.received == c.request(); }));
  // Closing without sending any answer also finishes the upload.
  r.hang_up();
  ASSERT_TRUE(step_until(c, r, [&] { return c.state() == "finished"; }));
}

TEST(FileLogClient, RefusedConnectIsRetriedAfterAPause) {
  fakes::FakeClock clock(1000);
  Receiver refused(false);
  int connects = 0;
  C_file_log_client c("127.0.0.1:" + std::to_string(refused.port()) + "/upnp_log", "", "x", 1,
                      fakes::CountingTcp::factory(&connects));
  // Each round waits for one more connect and the state back to empty. It then advances one unit
  // short of the pause and checks that a step does not connect again. The final unit lets the next
  // round's connect happen. The pauses double: 1000, 2000, 4000.
  for (uint32_t pause : {1000u, 2000u, 4000u}) {
    const int before = connects;
    ASSERT_TRUE(
        step_until(c, refused, [&] { return connects == before + 1 && c.state().empty(); }));
    clock.advance(pause - 1);
    c.step();
    EXPECT_EQ(connects, before + 1) << "within the pause of " << pause;
    clock.advance(1);
  }
  EXPECT_NE(c.state(), "finished") << "it keeps trying while its owner keeps it";
}

// A target with no host part yields no request. The client is finished at once and step reports
// false.
TEST(FileLogClient, TargetWithoutHostIsNeverSent) {
  C_file_log_client c("/upnp_log", "", "x", 1);
  EXPECT_EQ(c.request(), "");
  EXPECT_EQ(c.state(), "finished");
  EXPECT_FALSE(c.step());
}

}  // namespace
}  // namespace livepeer
