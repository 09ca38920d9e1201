// The NAT type test against a NAT-test server played by the test on 127.0.0.1 (first address) and
// 127.0.0.2 (second address).
#include "peers/nat_test.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/far_end.h"
#include "net/net_helpers.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

constexpr uint32_t kFirst = 0x7F000001, kSecond = 0x7F000002;

int open_fds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

// Builds a 12-byte head of three little-endian 32-bit fields (size, code, zero) and then resizes
// to `size`: with 12 the result is exactly the head, and a larger size pads the body with zero
// bytes.
std::string message(uint32_t code, size_t size) {
  std::string s;
  orvo::PutFixed32LE(s, uint32_t(size));
  orvo::PutFixed32LE(s, code);
  orvo::PutFixed32LE(s, 0);
  s.resize(size, '\0');
  return s;
}
// A head for `code` followed by `body`, its length field the whole size.
std::string with_body(uint32_t code, const std::string& body) {
  // The head is built with size 12 and then its first field is overwritten with the real total.
  // For example, second_answer gives 12 + 1 = 13 bytes, and first_answer gives 12 + 9 = 21.
  std::string s = message(code, 12) + body;
  orvo::EncodeFixed32LE(reinterpret_cast<uint8_t*>(s.data()), uint32_t(s.size()));
  return s;
}
std::string wait_message() { return message(1004, 12); }
// The body is the letter, the 16-bit out_port, the 32-bit ip and the 16-bit port, all
// little-endian: 9 bytes, so the message is 21 bytes long.
std::string first_answer(char letter, uint16_t out_port, uint32_t ip, uint16_t port) {
  std::string s(1, letter);
  orvo::PutFixed16LE(s, out_port);
  orvo::PutFixed32LE(s, ip);
  orvo::PutFixed16LE(s, port);
  return with_body(1005, s);
}
std::string second_answer(char letter) { return with_body(1006, std::string(1, letter)); }
// The body is the letter followed by the 64-bit session, 9 bytes in all. The session must match
// the one from hello() for the test to take it as its answer.
std::string reached(char letter, uint64_t session) {
  std::string s(1, letter);
  orvo::PutFixed64LE(s, session);
  return with_body(1003, s);
}

// The test with its two server addresses; every wait polls the test and is bounded in real time.
struct Bench {
  // The fake clock drives every time-out the test sees: the pause, the silence limit and the
  // session's seconds.
  fakes::FakeClock clock;
  C_nat_test test;
  uint16_t port1 = 0, port2 = 0;
  int server1 = -1, server2 = -1;
  int conn = -1;  // the test's first connection, at the server
  uint16_t client_port = 0;
  uint64_t session = 0;
  // The test moves only while `far` waits, because each pump calls step(). Declared after `test`,
  // it is built after it and destroyed before it.
  fakes::FarEnd far{[this] { test.step(); }};

  // Both listeners take ephemeral ports that are written into port1 and port2. The test is told
  // only of the first address, so it reaches the second only when an answer names it.
  Bench() {
    server1 = fakes::listening_socket(kFirst, port1);
    server2 = fakes::listening_socket(kSecond, port2);
    test.set_server(kFirst, port1);
  }
  // Any descriptor a test closes itself must be reset to -1 here, or it would be closed twice.
  ~Bench() {
    for (int s : {server1, server2, conn})
      if (s >= 0) ::close(s);
  }
  bool pump(const std::function<bool()>& done, uint32_t bound_ms = 5000) {
    return far.pump(done, bound_ms);
  }
  void settle(uint32_t ms) { far.settle(ms); }
  int accept_on(int listener) { return far.accept_on(listener); }
  std::string read(int s, size_t n) { return far.read(s, n); }
  bool closed(int s) { return far.closed(s); }
  void send(int s, const std::string& b) { fakes::FarEnd::send(s, b); }

  // Accepts the first connection and reads its 1001.
  bool hello() {
    // A retried attempt opens a new first connection, so the old one is dropped before accepting.
    if (conn >= 0) ::close(conn);
    conn = accept_on(server1);
    uint32_t ip;
    // client_port is the test's source port; connect_back targets it, and the second connection
    // must come from it.
    if (conn < 0 || !peer_address(conn, ip, client_port)) return false;
    // A 1001 message is 20 bytes: the 12-byte head with size 20, code 1001 and zero, then an
    // 8-byte session.
    const std::string m = read(conn, 20);
    if (m.size() != 20 || orvo::DecodeFixed32LE(reinterpret_cast<const uint8_t*>(m.data())) != 20 ||
        orvo::DecodeFixed32LE(reinterpret_cast<const uint8_t*>(m.data()) + 4) != 1001 ||
        orvo::DecodeFixed32LE(reinterpret_cast<const uint8_t*>(m.data()) + 8) != 0)
      return false;
    session = orvo::DecodeFixed64LE(reinterpret_cast<const uint8_t*>(m.data()) + 12);
    return true;
  }
  // A connection to the test's listening port, as the server makes it.
  int connect_back() {
    // Reaches the test on the same port its outgoing first connection uses. It gives -1 when
    // nothing listens there, as after the engine has gone.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = fakes::ipv4_address(kFirst, client_port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
};

TEST(NatTest, ConnectBackGivesF) {
  // The count is taken outside the Bench scope, so every socket of the bench and the test is
  // closed before the counts are compared.
  const int fds = open_fds();
  {
    Bench b;
    ASSERT_TRUE(b.hello());
    // The top 32 bits of the session are the fake clock's unix seconds.
    EXPECT_EQ(b.session >> 32, uint64_t(b.clock.unix_seconds()));
    b.send(b.conn, wait_message());
    const int back = b.connect_back();
    ASSERT_GE(back, 0);
    b.send(back, reached('F', b.session));
    ASSERT_TRUE(b.pump([&] { return b.test.finished(); }));
    EXPECT_EQ(b.test.letter(), 'F');
    EXPECT_TRUE(b.closed(back));
    EXPECT_TRUE(b.closed(b.conn));
    ::close(back);
    b.test.step();  // the engine goes
    EXPECT_FALSE(b.test.has_engine());
    const int late = b.connect_back();
    EXPECT_LT(late, 0) << "nothing listens on the old port any more";
    if (late >= 0) ::close(late);
    ::close(b.conn);
    b.conn = -1;
  }
  EXPECT_EQ(open_fds(), fds) << "no socket of the test stays open";
}

// Five wait messages arrive in one send and 50 ms pass without a result. A 1005 with 'I' and zero
// addresses then ends the test with no second connection.
TEST(NatTest, WaitsThenFirstAnswerI) {
  Bench b;
  ASSERT_TRUE(b.hello());
  std::string waits;
  for (int i = 0; i < 5; ++i) waits += wait_message();
  b.send(b.conn, waits);
  b.settle(50);
  EXPECT_FALSE(b.test.finished());
  b.send(b.conn, first_answer('I', 0, 0, 0));
  ASSERT_TRUE(b.pump([&] { return b.test.finished(); }));
  EXPECT_EQ(b.test.letter(), 'I');
}

TEST(NatTest, AnotherSessionIdDoesNotEndIt) {
  Bench b;
  ASSERT_TRUE(b.hello());
  const int back = b.connect_back();
  ASSERT_GE(back, 0);
  // A session one off from the right one gets only this connection closed; the test keeps running.
  b.send(back, reached('F', b.session + 1));
  EXPECT_TRUE(b.closed(back));
  EXPECT_FALSE(b.test.finished());
  EXPECT_TRUE(b.test.running());
  ::close(back);
}

TEST(NatTest, SecondConnectionFromTheSamePort) {
  for (const char letter : {'P', 'S'}) {
    SCOPED_TRACE(letter);
    Bench b;
    ASSERT_TRUE(b.hello());
    // A 'U' naming kSecond:port2 makes the test open a second connection there, and 40000 is the
    // port it must report.
    b.send(b.conn, first_answer('U', 40000, kSecond, b.port2));
    const int second = b.accept_on(b.server2);
    ASSERT_GE(second, 0);
    uint32_t ip;
    uint16_t from = 0;
    peer_address(second, ip, from);
    EXPECT_EQ(from, b.client_port) << "bound to the first connection's port";
    std::string port;
    orvo::PutFixed16LE(port, 40000);
    // The expected 1002 is the head plus the 2-byte port, 14 bytes, which matches the read below.
    const std::string expected = with_body(1002, port);
    EXPECT_EQ(b.read(second, 14), expected);
    b.send(second, second_answer(letter));
    ASSERT_TRUE(b.pump([&] { return b.test.finished(); }));
    EXPECT_EQ(b.test.letter(), letter);
    ::close(second);
  }
}

// Answers that end the step without a letter: the next attempt comes after the pause, with a new
// session id.
TEST(NatTest, FailedStepsStartOverAfterThePause) {
  struct row {
    const char* name;
    std::string first;   // sent on the first connection
    bool second;         // then a 1006 'U' on a second connection
  };
  // Row "a length below the head" sets the size to 8 (under 12). Row "above the cap" sets it to
  // 0x1000 = 4096. The truncated 1005 keeps 15 of its 21 bytes.
  const row rows[] = {
      {"1006 U", first_answer('U', 1, kSecond, 0), true},
      {"1005 with letter 0", first_answer('\0', 0, 0, 0), false},
      {"1005 with letter X", first_answer('X', 0, 0, 0), false},
      {"a length below the head", message(1004, 12).replace(0, 1, 1, '\x08'), false},
      {"a length above the cap", message(1005, 12).replace(0, 4, std::string("\x00\x10\x00\x00", 4)),
       false},
      {"an unknown code", message(1009, 12), false},
      {"1003 on the first connection", reached('F', 0), false},
      {"a truncated 1005, then a close", first_answer('I', 0, 0, 0).substr(0, 15), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Bench b;
    ASSERT_TRUE(b.hello());
    const uint64_t first_session = b.session;
    std::string first = r.first;
    // The real port2 is known only once the bench exists, so it replaces the placeholder here.
    if (r.second) first = first_answer('U', 1, kSecond, b.port2);
    b.send(b.conn, first);
    if (r.second) {
      const int second = b.accept_on(b.server2);
      ASSERT_GE(second, 0);
      b.read(second, 14);
      b.send(second, second_answer('U'));
      EXPECT_TRUE(b.closed(second));
      ::close(second);
    } else if (std::string(r.name).find("close") != std::string::npos) {
      ::shutdown(b.conn, SHUT_RDWR);
    } else {
      EXPECT_TRUE(b.closed(b.conn));
    }
    // After a failed step the test is neither finished nor running. A new first connection comes
    // only once 1000 fake ms have passed: at 999 it is still paused.
    b.settle(30);
    EXPECT_FALSE(b.test.finished());
    EXPECT_FALSE(b.test.running());
    b.clock.advance(999);
    b.settle(30);
    EXPECT_FALSE(b.test.running()) << "still in the pause";
    b.clock.advance(1);
    ASSERT_TRUE(b.hello()) << "a new attempt";
    EXPECT_NE(b.session, first_session);
  }
}

TEST(NatTest, SilentServerIsGivenUp) {
  Bench b;
  ASSERT_TRUE(b.hello());
  // The test gives up after 30000 ms of silence: at 29999 it is still running, and at 30000 it
  // closes its connection and stops.
  b.clock.advance(29999);
  b.settle(30);
  EXPECT_TRUE(b.test.running());
  b.clock.advance(1);
  EXPECT_TRUE(b.closed(b.conn));
  EXPECT_FALSE(b.test.running());
}

TEST(NatTest, EndlessWaitsKeepTheBufferSmall) {
  Bench b;
  ASSERT_TRUE(b.hello());
  std::string waits;
  // Each send is 1000 × 12 = 12000 bytes, 240000 over twenty sends. The test must keep consuming
  // them and stay running without a result.
  for (int i = 0; i < 1000; ++i) waits += wait_message();
  for (int i = 0; i < 20; ++i) {
    b.send(b.conn, waits);
    b.settle(5);
  }
  b.settle(100);
  EXPECT_TRUE(b.test.running());
  EXPECT_FALSE(b.test.finished());
}

TEST(NatTest, GarbageOnAnAcceptedConnection) {
  Bench b;
  ASSERT_TRUE(b.hello());
  const int back = b.connect_back();
  ASSERT_GE(back, 0);
  // Bytes of 0xff make a length field of 0xFFFFFFFF. Only this accepted connection is dropped, and
  // the test keeps running.
  b.send(back, std::string(100, '\xff'));
  EXPECT_TRUE(b.closed(back));
  EXPECT_TRUE(b.test.running());
  ::close(back);
}

TEST(NatTest, NoServerNoTest) {
  // With no set_server, 20 steps over 20 fake seconds never start a test, and the letter stays
  // 'U'.
  fakes::FakeClock clock;
  C_nat_test test;
  for (int i = 0; i < 20; ++i) {
    test.step();
    clock.advance(1000);
  }
  EXPECT_FALSE(test.running());
  EXPECT_FALSE(test.finished());
  EXPECT_EQ(test.letter(), 'U');
}

}  // namespace
}  // namespace livepeer
