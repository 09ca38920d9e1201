// Traversals that this side asks for, against a broker played by the test on loopback: what goes
// to the broker, which sockets the module opens, and how every ending reaches the owner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/far_end.h"
#include "net/net_helpers.h"
#include "peers/nat_module.h"
#include "peers/nat_test.h"
#include "platform/clock.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kWaitMs = 5000;

class Owner : public I_nat_handler {
 public:
  void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override { ::close(s); }
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override {
    results.push_back({s >= 0, pending, ctx});
    if (s >= 0) ::close(s);
  }
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return true; }
  void i_onBreak(conn_t, void*) override {}
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  void on_nat_type(char) override {}
  struct result {
    bool ok;
    conn_t pending;
    void* ctx;
  };
  std::vector<result> results;
};

class Letter : public I_nat_test {
 public:
  explicit Letter(char l) : l_(l) {}
  void set_server(uint32_t, uint16_t) override {}
  bool step() override { return false; }
  bool finished() const override { return true; }
  char letter() const override { return l_; }

 private:
  char l_;
};

std::string head(uint32_t length, uint32_t code) {
  std::string s;
  orvo::PutFixed32LE(s, length);
  orvo::PutFixed32LE(s, code);
  s.push_back('T');
  return s;
}
std::string listen_result(uint8_t r) { return head(10, 1000004) + std::string(1, char(r)); }
std::string peer_connecting(uint32_t ip, uint16_t port, char letter) {
  std::string s = head(16, 1000003);
  orvo::PutFixed32LE(s, ip);
  orvo::PutFixed16LE(s, port);
  s.push_back(letter);
  return s;
}

// One module whose NAT test said `letter`, and the sockets the test plays the other side with.
struct Flow {
  Owner owner;
  std::unique_ptr<I_nat_module> nat;
  uint16_t broker_port = 0, peer_port = 0;
  int broker = -1, peer = -1;  // listeners
  int join = -1;               // the module's connection at the broker
  uint16_t join_port = 0;      // its source port: the task's local port
  conn_t task = 0;
  int ctx = 0;
  fakes::FarEnd far{[this] { nat->poll(); }};

  explicit Flow(char letter) {
    broker = fakes::listening_socket(kLoopback, broker_port);
    peer = fakes::listening_socket(kLoopback, peer_port);
    nat_module_parts parts;
    parts.test = [letter] { return std::unique_ptr<I_nat_test>(new Letter(letter)); };
    nat.reset(create_nat_module(&owner, parts));
    nat_servers servers;
    servers.broker_ip = kLoopback;
    servers.broker_port = broker_port;
    peer_id own;
    own.ip = 0x0A000001;
    nat->init(own, 0x0A000001, 0xC0A80001, servers, true);
    nat->poll();  // takes the letter
  }
  ~Flow() {
    nat.reset();
    for (int s : {broker, peer, join})
      if (s >= 0) ::close(s);
  }

  bool pump(const std::function<bool()>& done, uint32_t bound = kWaitMs) {
    return far.pump(done, bound);
  }
  int accept_on(int listener, uint32_t bound = kWaitMs) { return far.accept_on(listener, bound); }
  std::string read_exactly(int s, size_t n) { return far.read(s, n); }

  // connect_peer to a peer of `peer_letter` whose broker is ours; the broker accepts the join.
  bool start(char peer_letter, uint32_t timeout = 3000) {
    peer_record r;
    r.id.ip = kLoopback;
    r.id.port = peer_port;
    r.public_ip = kLoopback;
    r.local_ip = 0xC0A80009;
    r.broker_ip = kLoopback;
    r.broker_port = broker_port;
    r.nat_type = uint8_t(peer_letter);
    task = nat->connect_peer(r, &ctx, timeout);
    if (!task) return false;
    join = accept_on(broker);
    uint32_t ip;
    return join >= 0 && peer_address(join, ip, join_port);
  }
  void send(const std::string& bytes) { fakes::FarEnd::send(join, bytes); }
  bool ended() const { return !owner.results.empty(); }
};

TEST(NatBrokerFlow, JoinBytesAndTheWaysOpened) {
  struct row {
    char own;
    bool listens;       // a listener on the task's local port
    bool test_connect;  // a connect from it toward the peer's listen port
  };
  for (const row& r : {row{'R', true, false}, row{'F', true, false}, row{'I', true, true},
                       row{'P', false, false}, row{'S', false, false}}) {
    SCOPED_TRACE(std::string("own ") + r.own);
    Flow f(r.own);
    ASSERT_TRUE(f.start('F'));
    std::string expected = head(22, 1000001);
    uint8_t id[12];
    peer_id target;
    target.ip = kLoopback;
    target.port = f.peer_port;
    target.encode(id);
    expected.append(reinterpret_cast<char*>(id), 12);
    expected.push_back(r.own);
    EXPECT_EQ(f.read_exactly(f.join, 22), expected);

    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = fakes::ipv4_address(kLoopback, f.join_port);
    EXPECT_EQ(::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, r.listens);
    ::close(probe);

    const int tested = f.accept_on(f.peer, 700);
    EXPECT_EQ(tested >= 0, r.test_connect);
    if (tested >= 0) {
      uint32_t ip;
      uint16_t from = 0;
      peer_address(tested, ip, from);
      EXPECT_EQ(from, f.join_port) << "the test connect leaves from the task's port";
      ::close(tested);
    }
  }
}

TEST(NatBrokerFlow, ListenResultThenThePeerConnects) {
  Flow f('F');
  ASSERT_TRUE(f.start('P'));
  f.send(listen_result(1));
  EXPECT_FALSE(f.pump([&] { return f.ended(); }, 100));

  // From another address the connection is closed and the task goes on.
  const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = fakes::ipv4_address(0x7F000002, 0);
  ::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to = fakes::ipv4_address(kLoopback, f.join_port);
  ASSERT_EQ(::connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  char c;
  EXPECT_TRUE(f.pump([&] { return ::recv(stranger, &c, 1, MSG_DONTWAIT) == 0; }));
  EXPECT_FALSE(f.ended());
  ::close(stranger);

  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(f.pump([&] { return f.ended(); }));
  ASSERT_EQ(f.owner.results.size(), 1u);
  EXPECT_TRUE(f.owner.results[0].ok);
  EXPECT_EQ(f.owner.results[0].pending, f.task);
  EXPECT_EQ(f.owner.results[0].ctx, &f.ctx);
  ::close(peer);
}

TEST(NatBrokerFlow, PeerConnectingConnectsFromTheBrokersPort) {
  Flow f('P');
  ASSERT_TRUE(f.start('P'));
  f.send(peer_connecting(kLoopback, f.peer_port, 'P'));
  const int got = f.accept_on(f.peer);
  ASSERT_GE(got, 0);
  uint32_t ip;
  uint16_t from = 0;
  peer_address(got, ip, from);
  EXPECT_EQ(from, f.join_port);
  ASSERT_TRUE(f.pump([&] { return f.ended(); }));
  EXPECT_TRUE(f.owner.results[0].ok);
  EXPECT_EQ(f.owner.results[0].pending, f.task);
  ::close(got);
}

// Every way a traversal fails ends in exactly one failed connect for the owner, with every socket
// of the task closed (the broker sees its connection end).
TEST(NatBrokerFlow, FailuresReachTheOwnerOnce) {
  struct row {
    const char* name;
    char own;
    std::string bytes;  // sent by the broker after the join; "close" closes instead
  };
  const row rows[] = {
      {"listen result 0", 'F', listen_result(0)},
      {"peer address 0", 'P', peer_connecting(0, 20800, 'P')},
      {"a refused pair", 'P', peer_connecting(kLoopback, 20800, 'S')},
      {"S to U", 'S', peer_connecting(kLoopback, 20800, 'U')},
      {"an unknown code", 'P', head(10, 1000009) + "x"},
      {"a length below the head", 'P', head(5, 1000003)},
      {"a length that is not the code's", 'P', head(17, 1000003) + std::string(8, 'x')},
      {"the broker closes", 'P', "close"},
      {"no answer: the time-out", 'P', ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Flow f(r.own);
    ASSERT_TRUE(f.start('F', 600));
    if (r.bytes == "close") {
      ::close(f.join);
      f.join = -1;
    } else {
      f.send(r.bytes);
    }
    ASSERT_TRUE(f.pump([&] { return f.ended(); }, 3000));
    f.pump([] { return false; }, 50);
    ASSERT_EQ(f.owner.results.size(), 1u);
    EXPECT_FALSE(f.owner.results[0].ok);
    EXPECT_EQ(f.owner.results[0].pending, f.task);
    EXPECT_EQ(f.owner.results[0].ctx, &f.ctx);
    if (f.join >= 0) {
      char c;
      EXPECT_TRUE(f.pump([&] { return ::recv(f.join, &c, 1, MSG_DONTWAIT) == 0; }, 1000))
          << "the broker connection is closed";
    }
  }
}

TEST(NatBrokerFlow, CloseEndsTheTaskSilently) {
  Flow f('F');
  ASSERT_TRUE(f.start('P'));
  f.nat->close(f.task);
  char c;
  EXPECT_TRUE(f.pump([&] { return ::recv(f.join, &c, 1, MSG_DONTWAIT) == 0; }, 1000));
  f.pump([] { return false; }, 700);
  EXPECT_TRUE(f.owner.results.empty());
}

// A broker that sends one byte at a time, or two messages in one send, is read the same way.
TEST(NatBrokerFlow, MessagesInPieces) {
  Flow f('P');
  ASSERT_TRUE(f.start('P'));
  for (char b : peer_connecting(kLoopback, f.peer_port, 'F')) {
    f.send(std::string(1, b));
    f.pump([] { return false; }, 2);
  }
  const int got = f.accept_on(f.peer);
  EXPECT_GE(got, 0);
  ASSERT_TRUE(f.pump([&] { return f.ended(); }));
  EXPECT_TRUE(f.owner.results[0].ok);
  if (got >= 0) ::close(got);

  Flow g('F');
  ASSERT_TRUE(g.start('P'));
  // The first closes the broker connection: the second is never read and the task listens on.
  g.send(listen_result(1) + listen_result(0));
  char c;
  EXPECT_TRUE(g.pump([&] { return ::recv(g.join, &c, 1, MSG_DONTWAIT) == 0; }, 1000));
  g.pump([] { return false; }, 200);
  EXPECT_FALSE(g.ended());
}

}  // namespace
}  // namespace livepeer
