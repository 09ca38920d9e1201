/*
 * Drives a real proxy on a free loopback port over TCP. Recorder acts as the observer and echoes
 * "OK <offset>", and exchange sends a head and collects everything until close. TickClock replaces
 * the platform clock so the head timeout can be reached without waiting five seconds. The tests
 * cover handed-over values, refusals, 503 without an observer, slow clients, stop during a
 * blocking handover, and the port being released.
 */
#include "proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

using proxy_stand_in::proxy;

// Polls pred every 2 ms until it holds or ms runs out, then tries once more so a success at the
// last moment still counts.
bool eventually(const std::function<bool()>& pred, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Takes each socket, answers "OK <offset>" on it and closes it; can be made to block.
class Recorder : public proxy_base::observer {
 public:
  struct call {
    std::string url;
    int offset;
  };
  // The call is recorded and running raised before blocking, so a test can see that the handover
  // thread is inside on_request.
  void on_request(int socket, const char* url, int offset, int) override {
    std::unique_lock<std::mutex> l(mu);
    calls.push_back({url, offset});
    ++running;
    cv.notify_all();
    // While blocked is set, the call waits here until unblock, which keeps the proxy's handover
    // thread busy.
    cv.wait(l, [this] { return !blocked; });
    --running;
    l.unlock();
    std::string answer = "OK " + std::to_string(offset);
    (void)!::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(socket);
  }
  void on_notice(int) override {}
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
  void unblock() {
    std::lock_guard<std::mutex> l(mu);
    blocked = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<call> calls;
  bool blocked = false;
  int running = 0;
};

// Blocking socket; returns -1 when nothing listens, as after stop.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// All the server sends until it closes, within `ms`.
std::string answer(int fd, int ms = 5000, bool* closed = nullptr) {
  // closed tells whether the peer closed or recv failed, as opposed to the deadline ending the
  // wait.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error loops back to recompute the time left, so the loop ends at the
    // deadline.
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return got;
    }
    got.append(buf, size_t(n));
  }
}

std::string exchange(int port, const std::string& request, bool* closed = nullptr) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The 7000 ms wait is longer than the 5000 ms head timeout, so even a 400 for a slow head would
  // still arrive.
  std::string got = answer(fd, 7000, closed);
  ::close(fd);
  return got;
}

class ProxyTest : public ::testing::Test {
 protected:
  // Port 0 gives each test a free port; the proxy's destructor stops it at the end.
  proxy p{0};
  Recorder rec;
  int port() { return p.bound_port(); }
};

TEST_F(ProxyTest, HandsOverAddressAndOffset) {
  ASSERT_GT(port(), 0);
  p.add_observer(&rec);
  struct {
    std::string head;
    std::string url;
    int offset;
  } cases[] = {
      {"GET http://h/v/a.flv HTTP/1.1\r\nHost: h\r\n\r\n", "http://h/v/a.flv", 0},
      {"GET http://h/v/a.flv?k=1&start=500 HTTP/1.1\r\n\r\n", "http://h/v/a.flv?k=1&start=500", 500},
      {"GET http://h/v/a.flv HTTP/1.1\r\nRange: bytes=1000-\r\n\r\n", "http://h/v/a.flv", 1000},
      {"GET http://h/v/a.flv HTTP/1.1\r\nRange: bytes=7-99\r\n\r\n", "http://h/v/a.flv", 7},
      {"GET http://h/v/a.flv?start=3 HTTP/1.1\r\nRange: bytes=1000-\r\n\r\n", "http://h/v/a.flv?start=3", 1000},
  };
  // Each exchange must add exactly one call; the last case shows Range overriding start=3.
  for (const auto& c : cases) {
    size_t before = rec.count();
    EXPECT_EQ(exchange(port(), c.head), "OK " + std::to_string(c.offset)) << c.head;
    ASSERT_EQ(rec.count(), before + 1);
    EXPECT_EQ(rec.calls.back().url, c.url);
    EXPECT_EQ(rec.calls.back().offset, c.offset);
  }
}

TEST_F(ProxyTest, BadInputGets400OrACloseAndNoHandover) {
  p.add_observer(&rec);
  // The 9 KiB field is over kMaxHead 8192 and is refused by size before any parsing; the explicit
  // length 15 keeps the leading NUL byte in the string.
  std::string bad[] = {
      "GET /v/a.flv HTTP/1.1\r\nHost: h\r\n\r\n",
      "CONNECT h:443 HTTP/1.1\r\n\r\n",
      "POST http://h/a.flv HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "GET http://h/a.flv HTTP/1.1\r\nX: " + std::string(9 * 1024, 'x') + "\r\n\r\n",
      std::string("\x00\xff\x13\x37garbage\r\n\r\n", 15),
      "GET http://h/a.flv HTTP/1.1\r\nRange: bytes=99999999999-\r\n\r\n",
      "GET http://h/a.flv HTTP/1.1\r\nRange: bytes=-500\r\n\r\n",
      "GET http://h/a.flv?start=-5 HTTP/1.1\r\n\r\n",
      "GET http://h/a.flv?start=abc HTTP/1.1\r\n\r\n",
      "GET http://h/a.flv?start=2147483648 HTTP/1.1\r\n\r\n",
  };
  for (const auto& h : bad) {
    bool closed = false;
    std::string got = exchange(port(), h, &closed);
    EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 400 Bad Request") << h.substr(0, 60);
    EXPECT_TRUE(closed);
  }
  // A client that leaves mid-head is closed silently.
  int fd = connect_to(port());
  (void)!::send(fd, "GET http://h/a", 14, MSG_NOSIGNAL);
  ::close(fd);
  // The early leaver got neither an answer nor a handover, so this request is the only call and
  // the count is 1.
  EXPECT_EQ(exchange(port(), "GET http://h/ok.flv HTTP/1.1\r\n\r\n"), "OK 0");
  EXPECT_EQ(rec.count(), 1u);
}

TEST_F(ProxyTest, NoObserverYetAnswers503) {
  // No add_observer here, so read_some answers 503 instead of queueing.
  EXPECT_EQ(exchange(port(), "GET http://h/a.flv HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 503");
}

class TickClock : public platform::Clock {
 public:
  // Once installed, GetTickCount returns tick, which moves only when the test adds to it.
  TickClock() { platform::set_clock(this); }
  ~TickClock() override { platform::set_clock(nullptr); }
  std::atomic<uint32_t> tick{50000};
  uint32_t tick_ms() override { return tick.load(); }
  int64_t unix_seconds() override { return platform::system_clock().unix_seconds(); }
  void sleep_ms(uint32_t ms) override { platform::system_clock().sleep_ms(ms); }
};

TEST(ProxySlowClient, OneByteASecondHoldsUpNobodyAndTimesOut) {
  TickClock clock;
  proxy p(0);
  Recorder rec;
  p.add_observer(&rec);
  int slow = connect_to(p.bound_port());
  ASSERT_GE(slow, 0);
  std::string part = "GET http://h/slow.flv HT";
  for (char c : part.substr(0, 4)) {
    (void)!::send(slow, &c, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Others are served meanwhile.
  EXPECT_EQ(exchange(p.bound_port(), "GET http://h/fast.flv HTTP/1.1\r\n\r\n"), "OK 0");
  (void)!::send(slow, "T", 1, MSG_NOSIGNAL);
  // The tick is now 4999 past the accept tick of 50000, one short of kHeadTimeoutMs; the reader
  // wakes every millisecond but refuses nothing during the 1200 ms sleep.
  clock.tick += 4999;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  pollfd pf{slow, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0);  // still reading its head
  // The age reaches 5000, and the reader's next wake, about 1 ms later because left was 1, refuses
  // the head with 400.
  clock.tick += 1;
  bool closed = false;
  EXPECT_EQ(answer(slow, 3000, &closed).substr(0, 12), "HTTP/1.1 400");
  EXPECT_TRUE(closed);
  ::close(slow);
  EXPECT_EQ(rec.count(), 1u);
  p.stop();
}

TEST_F(ProxyTest, ReadingGoesOnWhileAHandoverBlocksAndStopWaitsForIt) {
  p.add_observer(&rec);
  // Set before any request, so the first handover blocks.
  rec.blocked = true;
  int first = connect_to(port());
  (void)!::send(first, "GET http://h/1.flv HTTP/1.1\r\n\r\n", 31, MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.running == 1;
  }));
  // Still accepting and reading: a bad head is refused at once, a good one waits its turn.
  EXPECT_EQ(exchange(port(), "POST http://h/x HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  int queued = connect_to(port());
  (void)!::send(queued, "GET http://h/2.flv HTTP/1.1\r\n\r\n", 31, MSG_NOSIGNAL);
  // Gives the reader time to queue the second head behind the blocked call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto stopped = std::async(std::launch::async, [&] { p.stop(); });
  // stop joins the hander, which is stuck in on_request, so stop is still running after 200 ms.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  rec.unblock();
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer(first, 2000), "OK 0");
  bool closed = false;
  // The hander closes the queued socket on stop without sending any bytes.
  EXPECT_EQ(answer(queued, 2000, &closed), "");  // never handed over
  EXPECT_TRUE(closed);
  EXPECT_EQ(rec.count(), 1u);
  ::close(first);
  ::close(queued);
}

TEST_F(ProxyTest, AfterStopNothingIsHandedOverAndThePortIsFree) {
  p.add_observer(&rec);
  int listened = port();
  p.stop();
  // connect fails because the reader closed the listener during stop, and the bind below shows the
  // port is free again.
  EXPECT_EQ(connect_to(listened), -1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(listened));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  EXPECT_EQ(rec.count(), 0u);
}

}  // namespace
