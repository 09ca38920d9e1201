// The TCP engine against real sockets on loopback.
#include "net/tcp_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "private_netns.h"

namespace livepeer {
namespace {

constexpr uint32_t kLoopback = INADDR_LOOPBACK;
constexpr uint32_t kWaitMs = 10000;  // upper bound of every wait below

// --- plain-socket helpers ---------------------------------------------------------------------

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kLoopback);
  return a;
}

// A socket bound to a free loopback port: listening, or just holding the port.
int bound_socket(bool listening, int backlog = 16) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (listening && ::listen(s, backlog) != 0) return -1;
  return s;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

void set_buffer(int fd, int opt, int bytes) { setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes); }

// Byte i of a test stream; depends on the position so that loss, duplication or reordering shows.
uint8_t pattern(size_t i) { return uint8_t((i * 131u) ^ (i >> 11)); }

std::vector<uint8_t> pattern_bytes(size_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = pattern(from + i);
  return v;
}

// Takes fds above 1024 available when the hard limit allows; false otherwise.
bool raise_fd_limit(rlim_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// --- an owner that records every callback -----------------------------------------------------

struct Event {
  std::string what;
  conn_t conn;
};

class Owner : public I_dataHandler {
 public:
  C_TcpModule engine;

  // Hooks replace the default behaviour when set.
  std::function<void(conn_t, socket_t)> on_accept;
  std::function<void(socket_t, conn_t, void*)> on_connect;
  std::function<bool(conn_t, const uint8_t*, uint32_t)> on_data;
  std::function<void(conn_t)> on_break;
  std::function<void(conn_t)> on_sent;

  std::vector<Event> events;
  std::vector<conn_t> accepted, connected;
  std::map<conn_t, std::string> received;
  int connects = 0, breaks = 0, sents = 0, loops = 0;
  socket_t last_connect_socket = -2;
  conn_t last_pending = 0;
  void* last_ctx = nullptr;
  uint32_t remote_ip = 0, local_ip = 0;
  uint16_t remote_port = 0, local_port = 0;
  socket_t accepted_socket = -1, connected_socket = -1;

  explicit Owner(bool share_ports = false) : engine(this, share_ports) {
    EXPECT_TRUE(engine.start_engine(true));
  }
  ~Owner() override {
    for (conn_t c : accepted) engine.close(c);
    for (conn_t c : connected) engine.close(c);
  }

  void i_onAccept(conn_t listener, socket_t s, uint32_t rip, uint16_t rport, uint32_t lip,
                  uint16_t lport) override {
    events.push_back({"accept", listener});
    remote_ip = rip, remote_port = rport, local_ip = lip, local_port = lport;
    accepted_socket = s;
    if (on_accept) return on_accept(listener, s);
    conn_t c = engine.attach_socket(s, nullptr, 0);
    if (c)
      accepted.push_back(c);
    else
      ::close(s);
  }
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override {
    events.push_back({"connect", pending});
    ++connects;
    last_connect_socket = s, last_pending = pending, last_ctx = ctx;
    if (on_connect) return on_connect(s, pending, ctx);
    if (s < 0) return;
    connected_socket = s;
    conn_t c = engine.attach_socket(s, ctx, 0);
    if (c)
      connected.push_back(c);
    else
      ::close(s);
  }
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) override {
    events.push_back({"data", c});
    if (on_data) return on_data(c, data, len);
    received[c].append(reinterpret_cast<const char*>(data), len);
    return true;
  }
  void i_onBreak(conn_t c, void*) override {
    events.push_back({"break", c});
    ++breaks;
    if (on_break) return on_break(c);
    engine.close(c);
  }
  void i_onSent(conn_t c, void*) override {
    events.push_back({"sent", c});
    ++sents;
    if (on_sent) on_sent(c);
  }
  void i_onLoop() override { ++loops; }
};

// Polls the engines (and runs `between` after every round) until `done` holds or the bound passes.
bool pump(std::initializer_list<C_TcpModule*> engines, const std::function<bool()>& done,
          const std::function<void()>& between = {}, uint32_t bound_ms = kWaitMs) {
  const uint32_t start = platform::system_clock().tick_ms();
  while (!done()) {
    if (platform::system_clock().tick_ms() - start > bound_ms) return false;
    for (C_TcpModule* e : engines) e->poll();
    if (between) between();
  }
  return true;
}

void passes(std::initializer_list<C_TcpModule*> engines, int n) {
  for (int i = 0; i < n; ++i)
    for (C_TcpModule* e : engines) e->poll();
}

// Listens on a free loopback port; the port number comes from a socket that held it briefly, so a
// port taken in between is retried.
conn_t listen_loopback(C_TcpModule& engine, uint16_t* port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int probe = bound_socket(false);
    if (probe < 0) continue;
    *port = port_of(probe);
    ::close(probe);
    if (conn_t l = engine.listen(*port, kLoopback)) return l;
  }
  return 0;
}

// An established engine-to-engine connection: client side `c` in `client`, server side `s`.
struct Pair {
  Owner server, client;
  conn_t listener = 0, c = 0, s = 0;
  uint16_t port = 0;
  int marker = 0;

  bool open() {
    listener = listen_loopback(server.engine, &port);
    if (!listener) return false;
    if (!client.engine.connect_to(kLoopback, port, 0, 0, &marker, 5000)) return false;
    if (!pump({&server.engine, &client.engine},
              [&] { return !server.accepted.empty() && !client.connected.empty(); }))
      return false;
    s = server.accepted[0];
    c = client.connected[0];
    return true;
  }
};

// Hole punching puts a listener and a connect on the port of an open connection: a listener can
// share it on any engine, a connect bound to the listener's port only on a sharing engine. A bind
// that cannot be made gives no handle at all.
TEST(TcpModule, SharedPorts) {
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "sharing engine" : "plain engine");
    Owner host(share), far;
    uint16_t far_port = 0, far_port2 = 0;
    ASSERT_NE(listen_loopback(far.engine, &far_port), 0u);
    ASSERT_NE(listen_loopback(far.engine, &far_port2), 0u);
    ASSERT_NE(host.engine.connect_to(kLoopback, far_port, 0, 0, nullptr, 5000), 0u);
    ASSERT_TRUE(pump({&host.engine, &far.engine}, [&] { return host.connected.size() == 1; }));
    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_TRUE(local_address(host.connected_socket, ip, port));

    EXPECT_NE(host.engine.listen(port, kLoopback), 0u) << "a listener beside the connection";
    const conn_t c = host.engine.connect_to(kLoopback, far_port2, kLoopback, port, nullptr, 5000);
    if (!share) {
      EXPECT_EQ(c, 0u) << "the listener holds the port";
      EXPECT_EQ(host.engine.connect_to(kLoopback, far_port2, 0x0AFFFF01, 0, nullptr, 5000), 0u)
          << "an address this host does not have";
      continue;
    }
    ASSERT_NE(c, 0u);
    ASSERT_TRUE(pump({&host.engine, &far.engine}, [&] { return host.connected.size() == 2; }));
    uint16_t bound = 0;
    ASSERT_TRUE(local_address(host.connected_socket, ip, bound));
    EXPECT_EQ(bound, port);
  }
}

// A sharing engine's connection gets a port no other socket holds, so the listener beside it
// opens even while another program's connection elsewhere holds a port of the same range. The
// range is narrowed in a namespace of the test's own to the ports in the row.
TEST(TcpModule, SharedPortsAreTheConnectionsOwn) {
  struct row {
    const char* range;
    bool must_connect;  // with one port, taken by the other program, no connection is made
  };
  for (const row r : {row{"40000 40000", false}, row{"40000 40001", true}}) {
    SCOPED_TRACE(r.range);
    PrivateNetns ns;
    if (!ns.ok()) ORVO_SKIP_OR_FAIL(ns.why());
    Owner host(true), far;
    uint16_t far_port = 30001, far_port2 = 30002;
    ASSERT_NE(far.engine.listen(far_port, kLoopback), 0u);
    ASSERT_NE(far.engine.listen(far_port2, kLoopback), 0u);
    {
      const int f = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(f, 0);
      const std::string text = std::string(r.range) + "\n";
      EXPECT_EQ(::write(f, text.data(), text.size()), ssize_t(text.size()));
      ::close(f);
    }
    // Another program's connection, made the plain way.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = [&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(far_port);
      a.sin_addr.s_addr = htonl(kLoopback);
      return a;
    }();
    ASSERT_EQ(::connect(other, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);

    const conn_t c = host.engine.connect_to(kLoopback, far_port2, 0, 0, nullptr, 5000);
    if (c == 0) {
      EXPECT_FALSE(r.must_connect) << "a free port was left";
    } else {
      ASSERT_TRUE(pump({&host.engine, &far.engine}, [&] { return host.connected.size() == 1; }));
      uint32_t ip = 0;
      uint16_t port = 0;
      ASSERT_TRUE(local_address(host.connected_socket, ip, port));
      EXPECT_NE(port, port_of(other));
      EXPECT_NE(host.engine.listen(port, kLoopback), 0u) << "a listener beside the connection";
    }
    ::close(other);
  }
}

// Owner closes this one; the peer sees the end.
TEST(TcpModule, EchoThenExactlyOneBreak) {
  Pair p;
  ASSERT_TRUE(p.open());
  p.server.on_data = [&](conn_t c, const uint8_t* d, uint32_t n) {
    EXPECT_TRUE(p.server.engine.send(c, d, n));
    return true;
  };
  EXPECT_EQ(p.client.last_ctx, &p.marker);
  // Both ends report addresses in host byte order.
  EXPECT_EQ(p.server.remote_ip, kLoopback);
  EXPECT_EQ(p.server.local_ip, kLoopback);
  EXPECT_EQ(p.server.local_port, p.port);
  EXPECT_EQ(p.server.remote_port, port_of(p.client.connected_socket));

  // More than three full receive buffers, so reads span passes and the echo queues.
  const size_t total = 700 * 1000;
  const std::vector<uint8_t> out = pattern_bytes(0, total);
  ASSERT_TRUE(p.client.engine.send(p.c, out.data(), uint32_t(out.size())));
  ASSERT_TRUE(pump({&p.server.engine, &p.client.engine},
                   [&] { return p.client.received[p.c].size() >= total; }));
  EXPECT_EQ(p.client.received[p.c], std::string(out.begin(), out.end()));

  p.client.engine.close(p.c);
  ASSERT_TRUE(pump({&p.server.engine}, [&] { return p.server.breaks > 0; }));
  passes({&p.server.engine}, 50);
  EXPECT_EQ(p.server.breaks, 1);
  EXPECT_EQ(p.client.breaks, 0);
  EXPECT_FALSE(p.server.engine.send(p.s, "x", 1)) << "closed by the owner inside i_onBreak";
  p.server.engine.close(p.listener);
}

// i_onData either closes the connection (no i_onBreak may follow) or answers false (i_onBreak at
// once, the connection open until the owner closes it).
TEST(TcpModule, OwnerEndsTheConnectionInsideOnData) {
  struct Case {
    const char* name;
    bool close_inside;
    bool answer;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"close, answer true", true, true, {"data"}},
      {"close, answer false", true, false, {"data"}},
      {"answer false", false, false, {"data", "break"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p;
    ASSERT_TRUE(p.open());
    p.server.events.clear();
    p.server.on_data = [&](conn_t c, const uint8_t*, uint32_t) {
      if (k.close_inside) p.server.engine.close(c);
      return k.answer;
    };
    bool still_open_in_break = false;
    p.server.on_break = [&](conn_t c) {
      still_open_in_break = p.server.engine.send(c, "x", 1);
      p.server.engine.close(c);
    };
    // Enough queued at the server that the read loop would go on after the first piece.
    const std::vector<uint8_t> out = pattern_bytes(0, 1 << 20);
    ASSERT_TRUE(p.client.engine.send(p.c, out.data(), uint32_t(out.size())));
    ASSERT_TRUE(pump({&p.client.engine, &p.server.engine}, [&] { return p.client.breaks > 0; }))
        << "the client never saw the server's close";
    passes({&p.client.engine, &p.server.engine}, 20);
    std::vector<std::string> seen;
    for (const Event& e : p.server.events) seen.push_back(e.what);
    EXPECT_EQ(seen, k.expected);
    EXPECT_EQ(still_open_in_break, !k.close_inside);
    p.server.engine.close(p.listener);
  }
}

// The engine's client side against a plain socket whose buffers are small and which reads only
// when the test says so.
struct SlowSink {
  Owner owner;
  int listener = -1, peer = -1;
  conn_t c = 0;
  int ctx = 0;

  bool open() {
    listener = bound_socket(true);
    if (listener < 0) return false;
    set_buffer(listener, SO_RCVBUF, 32 * 1024);  // inherited by the accepted socket
    owner.on_connect = [&](socket_t s, conn_t, void*) {
      if (s < 0) return;
      set_buffer(s, SO_SNDBUF, 64 * 1024);
      c = owner.engine.attach_socket(s, &ctx, 0);
    };
    if (!owner.engine.connect_to(kLoopback, port_of(listener), 0, 0, &ctx, 5000)) return false;
    if (!pump({&owner.engine}, [&] { return c != 0; })) return false;
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return peer >= 0;
  }
  // Reads up to `max` bytes without waiting; -1 once the peer's end is reached.
  long read_some(std::string* into, size_t max) {
    char buf[16384];
    ssize_t n = recv(peer, buf, std::min(max, sizeof buf), 0);
    if (n > 0) into->append(buf, size_t(n));
    if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
    return n > 0 ? n : 0;
  }
  ~SlowSink() {
    if (peer >= 0) ::close(peer);
    if (listener >= 0) ::close(listener);
  }
};

TEST(TcpModule, SlowReceiverGetsFiveMegabytesIntact) {
  SlowSink k;
  ASSERT_TRUE(k.open());
  std::vector<conn_t> sent_for;
  k.owner.on_sent = [&](conn_t c) { sent_for.push_back(c); };

  // A small buffer goes out at once: no i_onSent for it.
  const std::vector<uint8_t> hello = pattern_bytes(0, 100);
  ASSERT_TRUE(k.owner.engine.send(k.c, hello.data(), 100));
  std::string got;
  ASSERT_TRUE(pump({&k.owner.engine}, [&] { return got.size() == 100; },
                   [&] { k.read_some(&got, 100); }));
  passes({&k.owner.engine}, 10);
  EXPECT_EQ(k.owner.sents, 0);

  // Five 1 MiB buffers: far more than the socket buffers hold, so they complete in poll.
  const size_t piece = 1 << 20, pieces = 5, total = 100 + piece * pieces;
  for (size_t i = 0; i < pieces; ++i) {
    const std::vector<uint8_t> b = pattern_bytes(100 + i * piece, piece);
    ASSERT_TRUE(k.owner.engine.send(k.c, b.data(), uint32_t(piece))) << "would-block is no failure";
  }
  bool ended = false;
  ASSERT_TRUE(pump({&k.owner.engine}, [&] { return got.size() >= total || ended; },
                   [&] { ended = k.read_some(&got, 16384) < 0; }, 60000));
  passes({&k.owner.engine}, 10);
  ASSERT_EQ(got.size(), total);
  const std::vector<uint8_t> bytes = pattern_bytes(0, total);
  const std::string want(bytes.begin(), bytes.end());
  const auto bad = std::mismatch(want.begin(), want.end(), got.begin());
  EXPECT_TRUE(bad.first == want.end()) << "stream corrupted at byte " << (bad.first - want.begin());
  EXPECT_EQ(sent_for, std::vector<conn_t>(pieces, k.c)) << "one i_onSent per buffer completed in poll";
  EXPECT_EQ(k.owner.breaks, 0);
  k.owner.engine.close(k.c);
}

TEST(TcpModule, CloseInsideOnSentStopsTheFlush) {
  SlowSink k;
  ASSERT_TRUE(k.open());
  k.owner.on_sent = [&](conn_t c) { k.owner.engine.close(c); };
  const size_t piece = 1 << 20;
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t> b = pattern_bytes(i * piece, piece);
    ASSERT_TRUE(k.owner.engine.send(k.c, b.data(), uint32_t(piece)));
  }
  std::string got;
  bool ended = false;
  ASSERT_TRUE(pump({&k.owner.engine}, [&] { return ended; },
                   [&] { ended = k.read_some(&got, 16384) < 0; }, 60000));
  passes({&k.owner.engine}, 10);
  EXPECT_EQ(k.owner.sents, 1);
  // The first buffer completed in poll; nothing of the second was written.
  EXPECT_EQ(got.size(), piece);
}

TEST(TcpModule, RefusedConnectReportsMinusOne) {
  Owner o;
  int holder = bound_socket(false);  // holds the port without listening: connects get a reset
  ASSERT_GE(holder, 0);
  int ctx = 0;
  conn_t pending = o.engine.connect_to(kLoopback, port_of(holder), 0, 0, &ctx, 5000);
  if (pending) {
    ASSERT_TRUE(pump({&o.engine}, [&] { return o.connects > 0; }));
    passes({&o.engine}, 10);
    EXPECT_EQ(o.connects, 1);
    EXPECT_EQ(o.last_connect_socket, -1);
    EXPECT_EQ(o.last_pending, pending);
    EXPECT_EQ(o.last_ctx, &ctx);
    o.engine.close(pending);  // already released: ignored
    EXPECT_FALSE(o.engine.send(pending, "x", 1));
  }
  ::close(holder);
}

// A listener with backlog 0 whose queue is full and never drained: the kernel drops further SYNs,
// so a connect to it stays pending without any event.
struct SilentHost {
  int listener = -1;
  std::vector<int> fillers;
  uint16_t port = 0;

  bool open() {
    listener = bound_socket(true, 0);
    if (listener < 0) return false;
    port = port_of(listener);
    for (int i = 0; i < 8; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(port);
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(s);
      pollfd p{s, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return true;  // this one hangs: the queue is full
    }
    return false;
  }
  ~SilentHost() {
    for (int s : fillers) ::close(s);
    if (listener >= 0) ::close(listener);
  }
};

TEST(TcpModule, SilentConnectTimesOutOnAQuietEngine) {
  SilentHost host;
  ASSERT_TRUE(host.open()) << "could not build a host that never answers";
  Owner o;  // its only socket is the pending connect
  const uint32_t start = platform::GetTickCount();
  const conn_t pending = o.engine.connect_to(kLoopback, host.port, 0, 0, nullptr, 300);
  ASSERT_NE(pending, 0u);
  ASSERT_TRUE(pump({&o.engine}, [&] { return o.connects > 0; }))
      << "the time-out was never examined";
  EXPECT_GE(platform::GetTickCount() - start, 300u);
  EXPECT_EQ(o.last_connect_socket, -1);
  EXPECT_EQ(o.last_pending, pending);
}

class ManualClock : public platform::Clock {
 public:
  uint32_t now = 0;
  uint32_t tick_ms() override { return now; }
  int64_t unix_seconds() override { return platform::system_clock().unix_seconds(); }
  void sleep_ms(uint32_t ms) override { platform::system_clock().sleep_ms(ms); }
};

// The time-out fires in the first pass at which now - start >= timeout in u32 arithmetic, and only
// then, even across the wrap of the tick.
TEST(TcpModule, ConnectTimeoutFollowsTheTickAcrossTheWrap) {
  SilentHost host;
  ASSERT_TRUE(host.open()) << "could not build a host that never answers";
  struct Case {
    uint32_t start, timeout;
    std::vector<uint32_t> quiet;  // offsets from start at which nothing may happen
    bool fires;                   // at offset `timeout`
  };
  const Case cases[] = {
      {1000, 4000, {0, 1, 3999}, true},
      {0xFFFFF000u, 0x2000, {0xFFF, 0x1000, 0x1FFF}, true},
      {0xFFFFFFFFu, 1, {0}, true},
      {5, 0, {}, true},
      {0x80000000u, 0xFFFFFFFFu, {1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu}, false},
  };
  ManualClock clock;
  platform::set_clock(&clock);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "start " << k.start << " timeout " << k.timeout);
    Owner o;
    clock.now = k.start;
    int ctx = 0;
    const conn_t pending = o.engine.connect_to(kLoopback, host.port, 0, 0, &ctx, k.timeout);
    ASSERT_NE(pending, 0u);
    for (uint32_t off : k.quiet) {
      clock.now = k.start + off;
      o.engine.poll();
      EXPECT_EQ(o.connects, 0) << "fired at offset " << off;
    }
    if (k.fires) {
      clock.now = k.start + k.timeout;
      o.engine.poll();  // one pass
      EXPECT_EQ(o.connects, 1);
      EXPECT_EQ(o.last_connect_socket, -1);
      EXPECT_EQ(o.last_pending, pending);
      EXPECT_EQ(o.last_ctx, &ctx);
    } else {
      o.engine.close(pending);
    }
  }
  platform::set_clock(nullptr);
}

// A callback that runs longer than 300 ms is named on standard output, with the phase around it.
TEST(TcpModule, SlowCallbackIsReported) {
  for (uint32_t used : {300u, 301u}) {
    SCOPED_TRACE(used);
    Pair p;
    ASSERT_TRUE(p.open());
    ManualClock clock;
    bool seen = false;
    p.server.on_data = [&](conn_t, const uint8_t*, uint32_t) {
      clock.now += used;
      seen = true;
      return true;
    };
    std::string out;
    platform::set_log_sink([&](platform::LogChannel ch, std::string_view t) {
      if (ch == platform::LogChannel::Stdout) out += t;
    });
    platform::set_clock(&clock);
    ASSERT_TRUE(p.client.engine.send(p.c, "ping", 4));
    const bool got = pump({&p.client.engine, &p.server.engine},
                          [&] { return seen; });
    platform::set_clock(nullptr);
    platform::set_log_sink({});
    ASSERT_TRUE(got);
    if (used == 300) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, "\ni_onData() use 301\n\n_handle_event(); use 301\n");
    }
    p.server.engine.close(p.listener);
  }
}

TEST(TcpModule, RecordLimitCountsListeners) {
  if (!raise_fd_limit(1200)) GTEST_SKIP() << "RLIMIT_NOFILE hard limit below 1200";
  Owner o;
  uint16_t port = 0;
  const conn_t listener = listen_loopback(o.engine, &port);
  ASSERT_NE(listener, 0u);
  std::vector<conn_t> held;
  for (int i = 1; i < C_TcpModule::kMaxConnections; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    conn_t c = o.engine.attach_socket(s, nullptr, 0);
    ASSERT_NE(c, 0u) << "record " << i + 1;
    held.push_back(c);
  }
  // The 1025th record of any kind is refused.
  std::string out;
  platform::set_log_sink([&](platform::LogChannel, std::string_view t) { out += t; });
  int extra = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(o.engine.attach_socket(extra, nullptr, 0), 0u);
  EXPECT_TRUE(is_open(extra)) << "a refused socket stays the caller's";
  EXPECT_EQ(o.engine.listen(0, kLoopback), 0u);
  EXPECT_EQ(o.engine.connect_to(kLoopback, port, 0, 0, nullptr, 1000), 0u);
  platform::set_log_sink({});
  EXPECT_EQ(out, "") << "nothing is even tried";

  o.engine.close(held.back());
  held.pop_back();
  const conn_t again = o.engine.attach_socket(extra, nullptr, 0);
  EXPECT_NE(again, 0u);
  held.push_back(again);
  for (conn_t c : held) o.engine.close(c);
  o.engine.close(listener);
}

// Holds the process at its descriptor limit: the soft limit drops to just above the highest open
// descriptor and the holes below it are filled, so that the next socket or accept fails with
// EMFILE. Undone by release() or the destructor.
class DescriptorCeiling {
 public:
  bool reach() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
    int highest = -1;
    for (int fd = 0; fd < 65536 && fd < int(saved_.rlim_cur); ++fd)
      if (is_open(fd)) highest = fd;
    rlimit low = saved_;
    low.rlim_cur = rlim_t(highest + 1);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    lowered_ = true;
    for (int i = 0; i <= highest; ++i) {
      const int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (f < 0) return errno == EMFILE;
      fillers_.push_back(f);
    }
    return false;
  }
  void release() {
    for (int f : fillers_) ::close(f);
    fillers_.clear();
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }
  ~DescriptorCeiling() { release(); }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> fillers_;
};

// A listener whose accept runs out of descriptors is left out of the wait for 100 ms, so passes
// are idle instead of finding it readable every time; then it is tried again, and once
// descriptors are free the waiting connections are taken. One log line per episode, which ends
// when the listener's queue is drained.
TEST(TcpModule, ListenerRestsWhileDescriptorsRunOut) {
  for (const bool loop_wait : {false, true}) {
    SCOPED_TRACE(loop_wait ? "under a pass wait" : "engine's own wait");
    ManualClock clock;
    clock.now = 5000;
    Owner o;
    uint16_t port = 0;
    const conn_t listener = listen_loopback(o.engine, &port);
    ASSERT_NE(listener, 0u);
    std::unique_ptr<pass_wait> wait;
    if (loop_wait) wait = std::make_unique<pass_wait>();
    const auto pass = [&] {
      if (wait) wait->begin_pass();
      return o.engine.poll();
    };
    std::string out;
    platform::set_log_sink([&](platform::LogChannel, std::string_view t) { out += t; });
    platform::set_clock(&clock);
    const auto connect_client = [&](int s) {
      const sockaddr_in a = loopback(port);
      return ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    };
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string logged =
        "\naccept() on port " + std::to_string(port) + ": EMFILE, listener paused\n";
    // The sanitizer's first check of a virtual call needs a descriptor of its own: made here.
    EXPECT_FALSE(pass());
    {
      DescriptorCeiling ceiling;
      ASSERT_TRUE(ceiling.reach());
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect_client(clients[size_t(i)]));
      EXPECT_TRUE(pass()) << "the accept that failed";
      EXPECT_EQ(out, logged);
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(pass()) << "pass " << i << " found the listener";
      clock.now += C_TcpModule::kAcceptRestMs - 1;
      EXPECT_FALSE(pass());
      clock.now += 1;
      EXPECT_TRUE(pass()) << "tried again after its rest";
      EXPECT_FALSE(pass());
      EXPECT_EQ(out, logged) << "one line for the episode";
      EXPECT_TRUE(o.accepted.empty());
      ceiling.release();
    }
    clock.now += C_TcpModule::kAcceptRestMs;
    EXPECT_TRUE(pass());
    EXPECT_EQ(o.accepted.size(), 3u);
    EXPECT_FALSE(pass());

    // The queue was drained: running out again is a new episode.
    {
      DescriptorCeiling ceiling;
      ASSERT_TRUE(ceiling.reach());
      ASSERT_TRUE(connect_client(clients[3]));
      EXPECT_TRUE(pass());
      EXPECT_EQ(out, logged + logged);
    }
    clock.now += C_TcpModule::kAcceptRestMs;
    EXPECT_TRUE(pass());
    EXPECT_EQ(o.accepted.size(), 4u);
    platform::set_clock(nullptr);
    platform::set_log_sink({});
    for (int s : clients) ::close(s);
    o.engine.close(listener);
  }
}

TEST(TcpModule, RefusedAttachLeavesTheSocketOpen) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  {
    Owner unstarted;
    C_TcpModule idle(&unstarted);  // never started: opens nothing
    EXPECT_EQ(idle.attach_socket(s, nullptr, 0), 0u);
    EXPECT_EQ(idle.listen(0, kLoopback), 0u);
    EXPECT_EQ(idle.connect_to(kLoopback, 1, 0, 0, nullptr, 1000), 0u);
    EXPECT_FALSE(idle.poll());
    EXPECT_TRUE(is_open(s));
  }
  Owner o;
  EXPECT_EQ(o.engine.attach_socket(-1, nullptr, 0), 0u);
  const conn_t c = o.engine.attach_socket(s, nullptr, 0);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(o.engine.attach_socket(s, nullptr, 0), 0u) << "one socket, one record";
  EXPECT_TRUE(is_open(s));
  o.engine.close(c);
  EXPECT_FALSE(is_open(s));
}

// 0 is an ordinary descriptor, not "no socket".
TEST(TcpModule, DescriptorZeroIsASocket) {
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(dup2(s, 0), 0);
  ::close(s);
  Owner o;
  const conn_t c = o.engine.attach_socket(0, nullptr, 0);
  EXPECT_NE(c, 0u);
  o.engine.close(c);
  EXPECT_FALSE(is_open(0));
  dup2(saved, 0);
  ::close(saved);
}

TEST(TcpModule, BindErrorOnATakenPort) {
  int taken = bound_socket(true);
  ASSERT_GE(taken, 0);
  std::string out;
  platform::set_log_sink([&](platform::LogChannel ch, std::string_view t) {
    if (ch == platform::LogChannel::Stdout) out += t;
  });
  Owner o;
  EXPECT_EQ(o.engine.listen(port_of(taken), kLoopback), 0u);
  platform::set_log_sink({});
  EXPECT_EQ(out, "\nbind error");
  ::close(taken);
}

TEST(TcpModule, SocketsAboveDescriptor1024) {
  if (!raise_fd_limit(1400)) GTEST_SKIP() << "RLIMIT_NOFILE hard limit below 1400";
  std::vector<int> fillers;
  for (;;) {
    int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    if (f > 1100) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  {
    Pair p;
    ASSERT_TRUE(p.open());
    EXPECT_GT(p.server.accepted_socket, 1024);
    EXPECT_GT(p.client.connected_socket, 1024);
    p.server.on_data = [&](conn_t c, const uint8_t* d, uint32_t n) {
      return p.server.engine.send(c, d, n);
    };
    const std::vector<uint8_t> out = pattern_bytes(0, 300000);
    ASSERT_TRUE(p.client.engine.send(p.c, out.data(), uint32_t(out.size())));
    ASSERT_TRUE(pump({&p.server.engine, &p.client.engine},
                     [&] { return p.client.received[p.c].size() >= out.size(); }));
    EXPECT_EQ(p.client.received[p.c], std::string(out.begin(), out.end()));
    p.client.engine.close(p.c);
    ASSERT_TRUE(pump({&p.server.engine}, [&] { return p.server.breaks == 1; }));
    p.server.engine.close(p.listener);
  }
  for (int f : fillers) ::close(f);
}

// Every callback opens and closes other connections of the same engine. The owner checks that no
// callback ever names a connection it no longer holds; ASan checks the engine's memory.
TEST(TcpModule, CallbacksThatOpenAndCloseOtherConnections) {
  struct Chaos : I_dataHandler {
    C_TcpModule engine{this};
    std::mt19937 rng{12345};
    std::set<conn_t> live;     // attached connections
    std::set<conn_t> pending;  // connect_to handles
    conn_t listener = 0;
    uint16_t port = 0;
    int budget = 400;  // connects left to open
    int stale = 0, data = 0, breaks = 0, sents = 0, accepts = 0;
    std::vector<uint8_t> big = pattern_bytes(0, 300000);

    bool chance(int percent) { return int(rng() % 100) < percent; }
    void open_one() {
      if (budget <= 0 || live.size() + pending.size() >= 60) return;
      --budget;
      if (conn_t p = engine.connect_to(kLoopback, port, 0, 0, nullptr, 2000)) pending.insert(p);
    }
    void close_other(conn_t self) {
      if (live.size() < 2) return;
      auto it = std::next(live.begin(), long(rng() % live.size()));
      if (*it == self) return;
      engine.close(*it);
      live.erase(it);
    }
    void close_self(conn_t c) {
      engine.close(c);
      live.erase(c);
    }
    void check(conn_t c) {
      if (!live.count(c)) ++stale;
    }
    void attach(socket_t s) {
      set_buffer(s, SO_SNDBUF, 32 * 1024);  // so that big sends queue and complete in poll
      conn_t c = engine.attach_socket(s, nullptr, 0);
      if (!c) {
        ::close(s);
        return;
      }
      live.insert(c);
      engine.send(c, big.data(), uint32_t(chance(30) ? big.size() : 1000));
    }
    void i_onAccept(conn_t l, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override {
      if (l != listener) ++stale;
      ++accepts;
      attach(s);
      if (chance(20)) close_other(0);
    }
    void i_onConnect(socket_t s, conn_t p, void*) override {
      if (!pending.erase(p)) ++stale;
      if (s >= 0) attach(s);
      if (chance(20)) open_one();
    }
    bool i_onData(conn_t c, const uint8_t* d, uint32_t n, void*) override {
      check(c);
      ++data;
      if (chance(50)) engine.send(c, d, n);
      if (chance(10)) close_other(c);
      if (chance(10)) open_one();
      if (chance(5)) {
        close_self(c);
        return chance(50);
      }
      return !chance(3);
    }
    void i_onBreak(conn_t c, void*) override {
      check(c);
      ++breaks;
      if (chance(10)) close_other(c);
      close_self(c);
      if (chance(50)) open_one();
    }
    void i_onSent(conn_t c, void*) override {
      check(c);
      ++sents;
      if (chance(20)) close_self(c);
      else if (chance(20)) close_other(c);
      else engine.send(c, big.data(), uint32_t(big.size()));
      if (chance(20)) open_one();
    }
    void i_onLoop() override {
      // Churn, so that idle connections cannot stall the run.
      if (live.size() + pending.size() < 20)
        open_one();
      else if (chance(20))
        close_other(0);
    }
  } chaos;
  ASSERT_TRUE(chaos.engine.start_engine(true));
  chaos.listener = listen_loopback(chaos.engine, &chaos.port);
  ASSERT_NE(chaos.listener, 0u);
  pump({&chaos.engine}, [&] { return chaos.budget <= 0 && chaos.pending.empty(); }, {}, 30000);
  passes({&chaos.engine}, 50);
  EXPECT_EQ(chaos.stale, 0) << "a callback named a connection that was already closed";
  EXPECT_GT(chaos.accepts, 100);
  EXPECT_GT(chaos.data, 100);
  EXPECT_GT(chaos.breaks, 10);
  EXPECT_GT(chaos.sents, 10);
  for (conn_t c : chaos.live) chaos.engine.close(c);
  for (conn_t p : chaos.pending) chaos.engine.close(p);
  chaos.engine.close(chaos.listener);
}

// The engine's own poll thread serves connections until the engine is deleted.
// Engines polled from one thread wait on each other's sockets too; what is ready in one is still
// reported to it alone, however often the others pass, also once it has closed connections.
TEST(TcpModule, ASocketReadyInAnotherEngineOfTheThreadStaysWithIt) {
  Pair p;
  ASSERT_TRUE(p.open());
  ASSERT_EQ(::send(p.client.connected_socket, "ab", 2, MSG_NOSIGNAL), 2);
  // The server's socket is readable (the client's pass sees it), yet the client has nothing.
  pollfd ready{p.server.accepted_socket, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, int(kWaitMs)), 1);
  const size_t client_events = p.client.events.size();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(p.client.engine.poll()) << i;
  EXPECT_EQ(p.client.events.size(), client_events);
  EXPECT_TRUE(p.server.received.empty());
  ASSERT_TRUE(pump({&p.server.engine}, [&] { return p.server.received[p.s] == "ab"; }));

  // The server closes its side: the client's passes go on with its own socket alone.
  p.server.engine.close(p.s);
  p.server.accepted.clear();
  ASSERT_TRUE(pump({&p.client.engine, &p.server.engine}, [&] { return p.client.breaks == 1; }));
  EXPECT_EQ(p.server.breaks, 0);
  p.server.engine.close(p.listener);
}

// Under a loop's pass wait the engines only look at their sockets; what is ready is still
// delivered in the same pass, and what becomes ready after the pass ends the pass's idle wait
// long before its bound (one millisecond per engine looked at, and one more).
TEST(TcpModule, APassWaitTakesTheEnginesWaitsAndEndsOnAnyOfTheirSockets) {
  Pair p;
  ASSERT_TRUE(p.open());
  pass_wait wait;
  ASSERT_EQ(pass_wait::current(), &wait);

  ASSERT_EQ(::send(p.client.connected_socket, "ab", 2, MSG_NOSIGNAL), 2);
  pollfd ready{p.server.accepted_socket, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, int(kWaitMs)), 1);
  wait.begin_pass();
  EXPECT_FALSE(p.client.engine.poll());
  EXPECT_TRUE(p.server.engine.poll());
  EXPECT_EQ(p.server.received[p.s], "ab");

  // An idle pass: both engines leave their sockets to the wait, made long here so that only the
  // socket can end it in time.
  wait.begin_pass();
  EXPECT_FALSE(p.client.engine.poll());
  EXPECT_FALSE(p.server.engine.poll());
  for (int i = 0; i < 20000; ++i) wait.add({});
  std::thread writer([&] {
    platform::Sleep(50);
    ::send(p.server.accepted_socket, "cd", 2, MSG_NOSIGNAL);
  });
  const uint32_t start = platform::GetTickCount();
  wait.idle();
  const uint32_t waited = platform::GetTickCount() - start;
  writer.join();
  EXPECT_LT(waited, 15000u) << "the wait ran to its bound";
  wait.begin_pass();
  EXPECT_TRUE(p.client.engine.poll());
  EXPECT_EQ(p.client.received[p.c], "cd");
  p.server.engine.close(p.listener);
}

TEST(TcpModule, OwnPollThreadRunsUntilDeleted) {
  struct Counter : I_dataHandler {
    std::atomic<int> loops{0};
    void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override { ::close(s); }
    void i_onConnect(socket_t s, conn_t, void*) override { if (s >= 0) ::close(s); }
    bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return true; }
    void i_onBreak(conn_t, void*) override {}
    void i_onSent(conn_t, void*) override {}
    void i_onLoop() override { ++loops; }
  } counter;
  auto engine = std::unique_ptr<C_TcpModule>(create_tcp_module(&counter));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->start_engine(false));
  const uint32_t start = platform::GetTickCount();
  while (counter.loops < 5 && platform::GetTickCount() - start < kWaitMs) platform::Sleep(1);
  EXPECT_GE(counter.loops.load(), 5);
  engine.reset();  // joins the thread
  const int after = counter.loops;
  platform::Sleep(20);
  EXPECT_EQ(counter.loops.load(), after);
}

}  // namespace
}  // namespace livepeer
