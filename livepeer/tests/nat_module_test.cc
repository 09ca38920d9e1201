// The NAT module: the direct ways to a peer, the choice of the broker by the NAT types, the
// slots that reach the owner's engine, the keep-alive, the broker's notices and the UDP port.
#include "peers/nat_module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/far_end.h"
#include "peers/broker_messages.h"
#include "peers/nat_connector.h"
#include "peers/nat_test.h"
#include "platform/clock.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Records, in call order, every connect outcome, accepted connection and NAT letter the module
// reports, and closes each real socket handed to it so a test leaks no descriptors.
class Owner : public I_nat_handler {
 public:
  void i_onAccept(conn_t listener, socket_t s, uint32_t rip, uint16_t, uint32_t, uint16_t) override {
    accepts.push_back({listener, rip});
    ::close(s);
  }
  // A negative socket is the failure report; ok is true only for s >= 0, and pending and ctx are
  // kept so tests can match the result to the handle and context they passed to connect_peer.
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override {
    results.push_back({s >= 0, pending, ctx});
    if (s >= 0) ::close(s);
  }
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return true; }
  void i_onBreak(conn_t, void*) override {}
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  // Letters append to one string, so a test that expects exactly one report compares against a
  // one-character string such as "P".
  void on_nat_type(char letter) override { letters.push_back(letter); }
  struct result {
    bool ok;
    conn_t pending;
    void* ctx;
  };
  struct accept {
    conn_t listener;
    uint32_t remote_ip;
  };
  std::vector<result> results;
  std::vector<accept> accepts;
  std::string letters;
};

// A NAT type test that finishes when the test says so.
class ScriptedTest : public I_nat_test {
 public:
  // Holds a pointer to the char owned by FakeParts, so setting that char after the module exists
  // changes what the next poll sees.
  explicit ScriptedTest(char* letter) : letter_(letter) {}
  void set_server(uint32_t ip, uint16_t port) override {
    ip_ = ip;
    port_ = port;
  }
  bool step() override { return false; }
  // Finished as soon as the shared char is nonzero; until then letter() answers 'U', which is why
  // KeepAlive expects nat_type 'U' before the test answers.
  bool finished() const override { return *letter_ != 0; }
  char letter() const override { return *letter_ ? *letter_ : 'U'; }

 private:
  char* letter_;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
};

// A module over fake engines: `inner` for the owner's connections, `connector` for the broker's.
struct FakeParts {
  // Raw pointers into engines the module owns, filled in when the module calls the factories
  // below; they stay null until then, which SlotsReachTheInnerEngine relies on for the connector.
  fakes::FakeNat* inner = nullptr;
  fakes::FakeNat* connector = nullptr;
  char letter = 0;  // the test finishes once this is set
  // The factories capture this, so a FakeParts must outlive every module built from its parts;
  // each test declares it before the module for that reason.
  nat_module_parts parts(uint16_t udp_first = 12345, uint16_t udp_last = 13344) {
    nat_module_parts p;
    p.inner = [this](I_dataHandler*) {
      auto e = std::make_unique<fakes::FakeNat>();
      e->process_ids = true;
      inner = e.get();
      return std::unique_ptr<I_tcpModule>(std::move(e));
    };
    p.connector = [this](I_dataHandler*) {
      auto e = std::make_unique<fakes::FakeNat>();
      e->process_ids = true;
      connector = e.get();
      return std::unique_ptr<I_tcpModule>(std::move(e));
    };
    p.test = [this] { return std::unique_ptr<I_nat_test>(new ScriptedTest(&letter)); };
    p.udp_first = udp_first;
    p.udp_last = udp_last;
    return p;
  }
};

// Every own id in these tests uses port 20800; only the address varies.
peer_id own_id(uint32_t public_ip) {
  peer_id id;
  id.ip = public_ip;
  id.port = 20800;
  return id;
}

// Binds a non-blocking UDP socket; with port 0 the kernel picks one and getsockname reads it back
// into bound. Returns -1 if the bind fails, for example when the port is taken.
int udp_socket(uint32_t ip, uint16_t port, uint16_t* bound = nullptr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return s;
}

// Drains every queued datagram without blocking; the first recv error, including the empty-queue
// case, ends the loop and returns what was read so far.
std::vector<std::string> datagrams(int s) {
  std::vector<std::string> out;
  char buf[2048];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return out;
    out.emplace_back(buf, size_t(n));
  }
}

// Uses the module's own engine over real sockets: each case must end in one successful i_onConnect
// within 5000 ms.
TEST(NatModule, DirectConnects) {
  Owner owner;
  std::unique_ptr<I_nat_module> nat(create_nat_module(&owner));
  ASSERT_NE(nat, nullptr);
  EXPECT_TRUE(nat->start_engine(false));
  ASSERT_TRUE(nat->init(own_id(0x0A010203), 0x0A010203, 0xC0A80001, nat_servers{}, true));

  uint16_t port = 0, mapped = 0;
  const int direct = fakes::listening_socket(0x7F000005, port);
  const int upnp = fakes::listening_socket(0x7F000006, mapped);
  ASSERT_GE(direct, 0);
  ASSERT_GE(upnp, 0);
  struct {
    const char* name;
    uint32_t public_ip, local_ip;
    uint8_t upnp_state;
    uint16_t upnp_port;
  } cases[] = {
      {"not behind NAT", 0x7F000005, 0x7F000005, 0, 0},
      {"same network: its local address", 0x0A010203, 0x7F000005, 0, 0},
      {"mapped by UPnP on its public address", 0x7F000006, 0xC0A80009, 'P', mapped},
  };
  // Only its address matters: it is the ctx every result must carry back.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_record r;
    r.id.port = port;
    r.public_ip = c.public_ip;
    r.local_ip = c.local_ip;
    r.upnp_state = c.upnp_state;
    r.upnp_port = c.upnp_port;
    const conn_t pending = nat->connect_peer(r, &n, 4000);
    ASSERT_NE(pending, 0u);
    const size_t before = owner.results.size();
    // The signed difference of tick counts keeps the deadline test correct if the tick count wraps
    // during the wait.
    const uint32_t deadline = platform::GetTickCount() + 5000;
    while (owner.results.size() == before && int32_t(platform::GetTickCount() - deadline) < 0)
      nat->poll();
    ASSERT_EQ(owner.results.size(), before + 1);
    EXPECT_TRUE(owner.results.back().ok);
    EXPECT_EQ(owner.results.back().ctx, &n);
  }
  ::close(direct);
  ::close(upnp);
}

// Which way connect_peer takes, by the records and the NAT types.
TEST(NatModule, ConnectPeerChoosesTheWay) {
  // Own and peer public addresses differ except in the "same public address" row, where the peer's
  // public address is set to kOwnPublic.
  constexpr uint32_t kOwnPublic = 0x0A000001, kOwnLocal = 0xC0A80001;
  constexpr uint32_t kPeerPublic = 0x0B000002, kPeerLocal = 0xC0A80002;
  constexpr uint32_t kPeerBroker = 0x0C000003;
  enum way { kNone, kDirect, kBroker };
  struct row {
    const char* name;
    // 0 leaves ScriptedTest unfinished, so the module has no own letter when connect_peer runs.
    char own;   // the own letter after the test; 0: the test has not answered
    char peer;  // the peer's nat_type
    uint32_t public_ip, local_ip;
    uint8_t upnp_state;
    way expect;
    uint32_t ip;
    uint16_t port;
  };
  // The three direct rows win regardless of letters: public == local goes to the public address, a
  // shared public address goes to the local one, and UPnP state 'P' goes to the public address at
  // upnp_port 30000. Broker rows all connect to the peer's broker at 7000; kNone rows get handle 0
  // and no connect at all.
  const row rows[] = {
      {"public == local", 'P', 'S', kPeerPublic, kPeerPublic, 0, kDirect, kPeerPublic, 20801},
      {"public == local beats UPnP", 'P', 'S', kPeerPublic, kPeerPublic, 'P', kDirect, kPeerPublic,
       20801},
      {"same public address: local", 0, 'S', kOwnPublic, kPeerLocal, 0, kDirect, kPeerLocal, 20801},
      {"UPnP mapped", 'S', 'S', kPeerPublic, kPeerLocal, 'P', kDirect, kPeerPublic, 30000},
      {"UPnP state S is no mapping", 'P', 'P', kPeerPublic, kPeerLocal, 'S', kBroker, kPeerBroker,
       7000},
      {"broker before the test", 0, 'F', kPeerPublic, kPeerLocal, 0, kNone, 0, 0},
      {"P to P", 'P', 'P', kPeerPublic, kPeerLocal, 0, kBroker, kPeerBroker, 7000},
      {"P to S", 'P', 'S', kPeerPublic, kPeerLocal, 0, kNone, 0, 0},
      {"P to U", 'P', 'U', kPeerPublic, kPeerLocal, 0, kNone, 0, 0},
      {"P to F", 'P', 'F', kPeerPublic, kPeerLocal, 0, kBroker, kPeerBroker, 7000},
      {"S to P", 'S', 'P', kPeerPublic, kPeerLocal, 0, kNone, 0, 0},
      {"S to S", 'S', 'S', kPeerPublic, kPeerLocal, 0, kNone, 0, 0},
      {"S to F", 'S', 'F', kPeerPublic, kPeerLocal, 0, kBroker, kPeerBroker, 7000},
      {"S to I", 'S', 'I', kPeerPublic, kPeerLocal, 0, kBroker, kPeerBroker, 7000},
      {"U to U", 'U', 'U', kPeerPublic, kPeerLocal, 0, kNone, 0, 0},
      {"U to R", 'U', 'R', kPeerPublic, kPeerLocal, 0, kBroker, kPeerBroker, 7000},
      {"F to S", 'F', 'S', kPeerPublic, kPeerLocal, 0, kBroker, kPeerBroker, 7000},
      {"I to U", 'I', 'U', kPeerPublic, kPeerLocal, 0, kBroker, kPeerBroker, 7000},
      {"R to S", 'R', 'S', kPeerPublic, kPeerLocal, 0, kBroker, kPeerBroker, 7000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Owner owner;
    FakeParts fp;
    std::unique_ptr<I_nat_module> nat(create_nat_module(&owner, fp.parts()));
    ASSERT_NE(nat, nullptr);
    ASSERT_TRUE(nat->init(own_id(kOwnPublic), kOwnPublic, kOwnLocal, nat_servers{}, true));
    // Set before poll so that this one poll takes the letter and reports it to the owner exactly
    // once.
    fp.letter = r.own;
    nat->poll();
    EXPECT_EQ(owner.letters, r.own ? std::string(1, r.own) : "");

    peer_record p;
    p.id.ip = r.public_ip;
    p.id.port = 20801;
    p.public_ip = r.public_ip;
    p.local_ip = r.local_ip;
    p.broker_ip = kPeerBroker;
    p.broker_port = 7000;
    p.nat_type = uint8_t(r.peer);
    p.upnp_state = r.upnp_state;
    p.upnp_port = 30000;
    int ctx = 0;
    const conn_t c = nat->connect_peer(p, &ctx, 3000);
    // Broker traversals run on the connector engine, direct ones on the inner engine that serves
    // the owner's connections.
    fakes::FakeNat* engine = r.expect == kBroker ? fp.connector : fp.inner;
    if (r.expect == kNone) {
      EXPECT_EQ(c, 0u);
      EXPECT_TRUE(fp.inner->connects.empty());
      EXPECT_TRUE(fp.connector->connects.empty());
      continue;
    }
    ASSERT_NE(c, 0u);
    ASSERT_EQ(engine->connects.size(), 1u);
    EXPECT_EQ(engine->connects[0].ip, r.ip);
    EXPECT_EQ(engine->connects[0].port, r.port);
    EXPECT_EQ(engine->connects[0].timeout, 3000u);
    // A direct connect returns the inner engine's own id and passes ctx through unchanged.
    if (r.expect == kDirect) {
      EXPECT_EQ(engine->connects[0].ctx, &ctx);
      EXPECT_EQ(c, engine->connects[0].id);
    } else {
      // A task handle of its own, which close() ends without a word to the owner.
      EXPECT_NE(c, engine->connects[0].id);
      // Closing the task must remove its connector connection, leave the inner engine untouched
      // and report nothing to the owner.
      nat->close(c);
      EXPECT_EQ(fp.connector->open.count(engine->connects[0].id), 0u);
      EXPECT_TRUE(fp.inner->closes.empty());
      EXPECT_TRUE(owner.results.empty());
    }
  }
}

// Each owner-facing call (listen, attach_socket, connect_to, send, close, poll) must arrive at the
// inner engine with its arguments intact.
TEST(NatModule, SlotsReachTheInnerEngine) {
  Owner owner;
  FakeParts fp;
  std::unique_ptr<I_nat_module> nat(create_nat_module(&owner, fp.parts()));
  ASSERT_NE(nat, nullptr);
  EXPECT_TRUE(nat->start_engine(false));
  const conn_t l = nat->listen(20800, 0);
  EXPECT_EQ(fp.inner->listens, std::vector<uint16_t>{20800});
  // A real descriptor is duplicated so the attach has something valid to hold.
  const int fd = ::dup(0);
  const conn_t a = nat->attach_socket(fd, &owner, 0);
  EXPECT_EQ(fp.inner->attached, std::vector<conn_t>{a});
  const conn_t c = nat->connect_to(0x01020304, 80, 0, 0, &owner, 1234);
  ASSERT_EQ(fp.inner->connects.size(), 1u);
  EXPECT_EQ(fp.inner->connects[0].timeout, 1234u);
  EXPECT_TRUE(nat->send(a, "x", 1));
  EXPECT_EQ(fp.inner->sent[a], "x");
  nat->close(c);
  nat->close(l);
  // Closes are forwarded in call order: c first, then l.
  EXPECT_EQ(fp.inner->closes, (std::vector<conn_t>{c, l}));
  const int before = fp.inner->polls;
  nat->poll();
  EXPECT_EQ(fp.inner->polls, before + 1);
  // The connector engine is built only by init, which this test never calls.
  EXPECT_TRUE(fp.connector == nullptr);  // no connector engine before init
}

// Builds the expected keep-alive: length 39 = 4 (length) + 4 (code) + 1 + 30 (encoded record),
// code 100001, then the byte 'U' and the record.
std::string keep_alive_bytes(const peer_record& r) {
  std::string s;
  orvo::PutFixed32LE(s, 39);
  orvo::PutFixed32LE(s, 100001);
  s.push_back('U');
  uint8_t rec[30];
  r.encode(rec);
  s.append(reinterpret_cast<char*>(rec), 30);
  return s;
}

// The fake clock drives the keep-alive timer: one datagram at the first poll, none 24999 ms later,
// one at exactly 25000 ms.
TEST(NatModule, KeepAlive) {
  fakes::FakeClock clock;
  uint16_t broker_port = 0;
  const int broker = udp_socket(kLoopback, 0, &broker_port);
  ASSERT_GE(broker, 0);
  Owner owner;
  FakeParts fp;
  std::unique_ptr<I_nat_module> nat(create_nat_module(&owner, fp.parts()));
  ASSERT_NE(nat, nullptr);
  nat_servers servers;
  servers.broker_ip = kLoopback;
  servers.broker_port = broker_port;
  const peer_id id = own_id(0x0A000001);
  ASSERT_TRUE(nat->init(id, 0x0A000001, 0xC0A80001, servers, true));
  // Later addresses do not reach the keep-alive's record.
  nat_servers moved = servers;
  moved.broker_ip = 0x0D000001;
  nat->set_addresses(id, moved, true);

  peer_record expected;
  expected.id = id;
  expected.public_ip = 0x0A000001;
  expected.local_ip = 0xC0A80001;
  expected.broker_ip = kLoopback;
  expected.broker_port = broker_port;
  expected.nat_type = 'U';

  I_nat_module* polled = nat.get();
  // Polls once, then gives loopback delivery 20 ms before draining the broker socket.
  auto settle = [&] {
    polled->poll();
    ::usleep(20000);
    return datagrams(broker);
  };
  EXPECT_EQ(settle(), std::vector<std::string>{keep_alive_bytes(expected)}) << "the first check";
  clock.advance(24999);
  EXPECT_TRUE(settle().empty());
  clock.advance(1);
  EXPECT_EQ(settle().size(), 1u) << "25000 ms later";
  clock.advance(100);
  // Only 100 ms after the last keep-alive, the new letter makes the connector send again at once,
  // carrying nat_type 'P'.
  fp.letter = 'P';  // the test answers: the connector starts over with the letter
  expected.nat_type = 'P';
  EXPECT_EQ(settle(), std::vector<std::string>{keep_alive_bytes(expected)});
  EXPECT_EQ(owner.letters, "P");
  clock.advance(25000);
  EXPECT_EQ(settle().size(), 1u);

  // Not behind NAT: the copy says 'R' and nothing goes to the broker.
  Owner owner2;
  FakeParts fp2;
  std::unique_ptr<I_nat_module> open_host(create_nat_module(&owner2, fp2.parts()));
  // Public equals local and the last argument is false: the letter still reaches the owner, but
  // across 75000 ms of fake time no datagram reaches the broker.
  ASSERT_TRUE(open_host->init(id, 0x0A000001, 0x0A000001, servers, false));
  fp2.letter = 'F';
  polled = open_host.get();
  for (int i = 0; i < 3; ++i) {
    clock.advance(25000);
    EXPECT_TRUE(settle().empty());
  }
  EXPECT_EQ(owner2.letters, "F");
  ::close(broker);
}

TEST(NatModule, UdpPortRange) {
  fakes::FakeClock clock;
  uint16_t held = 0;
  // Holds a kernel-chosen port on every address; the assertion keeps held + 1 from overflowing
  // uint16_t.
  const int holder = udp_socket(0, 0, &held);  // every address, as the connector binds
  ASSERT_GE(holder, 0);
  ASSERT_LT(held, 65535);
  uint16_t broker_port = 0;
  const int broker = udp_socket(kLoopback, 0, &broker_port);
  nat_servers servers;
  servers.broker_ip = kLoopback;
  servers.broker_port = broker_port;
  {
    // The range [held, held + 1] leaves only held + 1 usable; when it is free, that must be the
    // port chosen.
    C_nat_connector next(nat_connector_parts{{}, held, uint16_t(held + 1)});
    Owner owner;
    peer_record own;
    own.nat_type = 'U';
    next.init(own, kLoopback, broker_port, true, nullptr);
    // The first free port of the range, or none when the other one is taken by chance.
    if (next.udp_port() != 0) {
      EXPECT_EQ(next.udp_port(), held + 1);
    }
  }
  {
    // The range [held, held] has no free port: udp_port() is 0 and check and read_udp then send no
    // keep-alive.
    C_nat_connector none(nat_connector_parts{{}, held, held});
    peer_record own;
    own.nat_type = 'U';
    none.init(own, kLoopback, broker_port, true, nullptr);
    EXPECT_EQ(none.udp_port(), 0);
    none.check(platform::GetTickCount());
    none.read_udp();
    ::usleep(20000);
    EXPECT_EQ(none.keep_alives_sent(), 0u);
    EXPECT_TRUE(datagrams(broker).empty());
  }
  ::close(holder);
  ::close(broker);
}

// The connector's counterpart of Owner: counts each socket callback and closes real sockets.
class SocketSink : public I_nat_connect_handler {
 public:
  void on_nat_socket(socket_t s, conn_t pending, void* ctx) override {
    calls.push_back({s >= 0, pending, ctx});
    if (s >= 0) ::close(s);
  }
  struct call {
    bool ok;
    conn_t pending;
    void* ctx;
  };
  std::vector<call> calls;
};

// Content is 4 + 4 + 1 + 4 + 4 + 4 + 2 = 23 bytes; resize pads with zeros or truncates to size, so
// 24 adds one zero byte and 23 leaves it exact. The length field is written independently of the
// real size.
std::string notice_bytes(size_t size, uint32_t length, uint32_t code, char letter, uint32_t ip,
                         uint16_t port) {
  std::string s;
  orvo::PutFixed32LE(s, length);
  orvo::PutFixed32LE(s, code);
  s.push_back(letter);
  orvo::PutFixed32LE(s, 0x11223344);
  orvo::PutFixed32LE(s, 0x55667788);
  orvo::PutFixed32LE(s, ip);
  orvo::PutFixed16LE(s, port);
  s.resize(size, '\0');
  return s;
}

// What one datagram makes the connector do: nothing, connect straight to the requester, or start
// an incoming task through the own broker.
TEST(NatConnector, NoticeFilter) {
  constexpr uint32_t kBroker = 0x0A000009, kRequester = 0x0B000005;
  constexpr uint16_t kBrokerPort = 7000;
  enum outcome { kIgnored, kDirect, kTask };
  struct row {
    const char* name;
    uint32_t from;
    uint16_t from_port;
    size_t size;
    uint32_t length;
    uint32_t code;
    char letter;
    uint32_t requester;
    uint16_t port;
    outcome expect;
  };
  const row rows[] = {
      {"F: straight to the requester", kBroker, kBrokerPort, 24, 24, 100002, 'F', kRequester, 9000,
       kDirect},
      {"I: straight", kBroker, kBrokerPort, 24, 24, 100002, 'I', kRequester, 9000, kDirect},
      {"R: straight", kBroker, kBrokerPort, 24, 24, 100002, 'R', kRequester, 9000, kDirect},
      {"P: a task", kBroker, kBrokerPort, 24, 24, 100002, 'P', kRequester, 9000, kTask},
      {"S: a task", kBroker, kBrokerPort, 24, 24, 100002, 'S', kRequester, 9000, kTask},
      {"another address", 0x0A00000A, kBrokerPort, 24, 24, 100002, 'F', kRequester, 9000, kIgnored},
      {"the broker's address, another port", kBroker, 7001, 24, 24, 100002, 'F', kRequester, 9000,
       kIgnored},
      {"23 bytes", kBroker, kBrokerPort, 23, 24, 100002, 'F', kRequester, 9000, kIgnored},
      {"25 bytes", kBroker, kBrokerPort, 25, 24, 100002, 'F', kRequester, 9000, kIgnored},
      {"length field 25", kBroker, kBrokerPort, 24, 25, 100002, 'F', kRequester, 9000, kIgnored},
      {"keep-alive code", kBroker, kBrokerPort, 24, 24, 100001, 'F', kRequester, 9000, kIgnored},
      {"requester 0.0.0.0", kBroker, kBrokerPort, 24, 24, 100002, 'F', 0, 9000, kIgnored},
      {"requester 127.0.0.1", kBroker, kBrokerPort, 24, 24, 100002, 'P', kLoopback, 9000, kIgnored},
      {"requester 224.0.0.1", kBroker, kBrokerPort, 24, 24, 100002, 'F', 0xE0000001, 9000, kIgnored},
      {"requester 255.255.255.255", kBroker, kBrokerPort, 24, 24, 100002, 'F', 0xFFFFFFFF, 9000,
       kIgnored},
      {"requester port 0", kBroker, kBrokerPort, 24, 24, 100002, 'F', kRequester, 0, kIgnored},
      {"requester 223.255.255.254", kBroker, kBrokerPort, 24, 24, 100002, 'F', 0xDFFFFFFE, 9000,
       kDirect},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakes::FakeNat* engine = nullptr;
    nat_connector_parts parts;
    parts.engine = [&](I_dataHandler*) {
      auto e = std::make_unique<fakes::FakeNat>();
      engine = e.get();
      return std::unique_ptr<I_tcpModule>(std::move(e));
    };
    // With no UDP socket, on_datagram is the only way a notice arrives, which lets each row hand
    // in its bytes and sender directly.
    parts.udp_first = parts.udp_last = 0;  // no UDP socket: datagrams are handed in
    C_nat_connector connector(parts);
    SocketSink sink;
    peer_record own;
    own.nat_type = 'P';
    connector.init(own, kBroker, kBrokerPort, true, &sink);
    const std::string d = notice_bytes(r.size, r.length, r.code, r.letter, r.requester, r.port);
    connector.on_datagram(r.from, r.from_port, reinterpret_cast<const uint8_t*>(d.data()), d.size());
    switch (r.expect) {
      case kIgnored:
        EXPECT_TRUE(engine->connects.empty());
        EXPECT_EQ(connector.task_count(), 0u);
        break;
      case kDirect:
        ASSERT_EQ(engine->connects.size(), 1u);
        EXPECT_EQ(engine->connects[0].ip, r.requester);
        EXPECT_EQ(engine->connects[0].port, r.port);
        EXPECT_EQ(engine->connects[0].timeout, 4000u);
        EXPECT_EQ(connector.task_count(), 0u);
        break;
      case kTask:
        ASSERT_EQ(engine->connects.size(), 1u);
        EXPECT_EQ(engine->connects[0].ip, kBroker);
        EXPECT_EQ(engine->connects[0].port, kBrokerPort);
        EXPECT_EQ(engine->connects[0].timeout, 4000u);
        EXPECT_EQ(connector.task_count(), 1u);
        break;
    }
    // No row may call the sink synchronously: connects only begin here and their outcome comes
    // later.
    EXPECT_TRUE(sink.calls.empty());
  }
}

}  // namespace
}  // namespace livepeer

namespace livepeer {
namespace {

// Empty and largest datagrams from the broker, and a flood of notices from its address: every one
// is dropped or bounded by the engine's room, and a traversal asked for meanwhile still ends in
// time.
TEST(NatConnector, DatagramFlood) {
  uint16_t broker_port = 0;
  const int broker_udp = udp_socket(kLoopback, 0, &broker_port);
  ASSERT_GE(broker_udp, 0);
  // The own broker accepts nothing: the incoming tasks' connects pile up in its backlog.
  const int broker_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(broker_port);
  a.sin_addr.s_addr = htonl(kLoopback);
  ASSERT_EQ(::bind(broker_tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(broker_tcp, 4096), 0);

  // A range of 10000 ports so a free one is almost surely found; the assertion below depends on
  // it.
  C_nat_connector connector(nat_connector_parts{{}, 20000, 29999});
  SocketSink sink;
  peer_record own;
  own.nat_type = 'P';
  connector.init(own, kLoopback, broker_port, true, &sink);
  ASSERT_NE(connector.udp_port(), 0);
  sockaddr_in to = a;
  to.sin_port = htons(connector.udp_port());
  auto send = [&](const std::string& d) {
    ::sendto(broker_udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // An empty datagram and a 65507-byte one (the largest IPv4 UDP payload); five reads drain both,
  // and neither may start a task.
  send("");
  send(std::string(65507, 'x'));
  for (int i = 0; i < 5; ++i) connector.read_udp();
  EXPECT_EQ(connector.task_count(), 0u);

  peer_record peer;
  peer.public_ip = 0x0B000001;
  peer.local_ip = 0xC0A80001;
  peer.broker_ip = kLoopback;
  peer.broker_port = broker_port;
  peer.nat_type = 'F';
  int ctx = 0;
  // A traversal through the broker that never accepts or answers, so it can only end by its own
  // 4000 ms time-out.
  const conn_t task = connector.connect(peer, &ctx, 4000);
  ASSERT_NE(task, 0u);
  const uint32_t start = platform::GetTickCount();
  const std::string flood = notice_bytes(24, 24, 100002, 'P', 0x0B000005, 9000);
  size_t most = 0;
  // Each round sends up to 100 notices (10000 at most), then drives the time-out check, UDP reads
  // and the engine, recording the highest connection count, until the sink hears or 6000 ms pass.
  for (int sent = 0; sink.calls.empty() && platform::GetTickCount() - start < 6000;) {
    for (int i = 0; i < 100 && sent < 10000; ++i, ++sent) send(flood);
    connector.check(platform::GetTickCount());
    connector.read_udp();
    connector.poll_engine();
    most = std::max(most, connector.connection_count());
  }
  // However many notices arrive, open connections never exceed the engine's limit.
  EXPECT_LE(most, size_t(C_TcpModule::kMaxConnections));
  ASSERT_EQ(sink.calls.size(), 1u) << "the traversal ended";
  // 4000 ms time-out plus 500 ms of slack: the flood must not delay the ending.
  EXPECT_LE(platform::GetTickCount() - start, 4500u) << "its own time-out, not later";
  EXPECT_EQ(sink.calls[0].pending, task);
  ::close(broker_udp);
  ::close(broker_tcp);
}

}  // namespace
}  // namespace livepeer
