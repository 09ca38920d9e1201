// Loopback throughput of the TCP engine beside a plain blocking socket copy, and the cost of one
// engine pass over 1024 idle connections beside one bare poll() over the same sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "net/tcp_module.h"

using livepeer::C_TcpModule;
using livepeer::conn_t;
using livepeer::socket_t;

namespace {

// 2 GiB is 2147483648 bytes.
constexpr uint64_t kTotal = uint64_t(2) << 30;  // 2 GiB each way
constexpr size_t kChunk = 100 * 1024;
// top_up adds a chunk only while less than this is unreceived, so at most kWindow plus one chunk
// is in flight.
constexpr uint64_t kWindow = uint64_t(8) << 20;  // most bytes the engine sender keeps in flight
// Each idle connection uses two descriptors: the client end the engine owns and the accepted peer.
constexpr int kIdleConnections = C_TcpModule::kMaxConnections;
constexpr int kIdlePasses = 2000;

// Prints the failing step with the text for errno and exits with status 1.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tcp_copy: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

double wall_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User plus system time of the whole process, so it also counts the sender thread and both engine
// poll threads.
double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Figures {
  double mb_per_s;
  double cpu_per_gib;
};

// MB are decimal: 2 GiB in 2 s gives 1073.7 MB/s, and the CPU time is divided by 2 GiB.
Figures figures(double wall, double cpu) {
  const double gib = double(kTotal) / double(uint64_t(1) << 30);
  return {double(kTotal) / 1e6 / wall, cpu / gib};
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding to port 0 lets the kernel choose the port, and getsockname reports it. Any failed step
// ends the program.
int plain_listener(uint16_t* port, int backlog) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, backlog) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("listen");
  *port = ntohs(a.sin_port);
  return l;
}

int plain_connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return s;
}

// --- plain blocking copy ----------------------------------------------------------------------

Figures plain_copy() {
  uint16_t port = 0;
  const int l = plain_listener(&port, 4);
  // The connection can be made before accept because the listen backlog queues it.
  const int out = plain_connect(port);
  const int in = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  if (in < 0) die("accept");
  ::close(l);

  // Timing starts once both ends exist, so it covers only the transfer.
  const double w0 = wall_seconds(), c0 = cpu_seconds();
  std::thread sender([out] {
    std::vector<char> buf(kChunk, 'x');
    for (uint64_t left = kTotal; left > 0;) {
      // send may write less than it was asked to, so only the bytes actually sent are subtracted.
      const ssize_t n = send(out, buf.data(), std::min<uint64_t>(left, kChunk), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("send");
      left -= uint64_t(n);
    }
  });
  std::vector<char> buf(kChunk);
  for (uint64_t got = 0; got < kTotal;) {
    const ssize_t n = recv(in, buf.data(), kChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A recv of 0 before kTotal bytes means the peer closed early, which is fatal.
    if (n <= 0) die("recv");
    got += uint64_t(n);
  }
  sender.join();
  // Measured after the join, so the sender's CPU time is included.
  const Figures f = figures(wall_seconds() - w0, cpu_seconds() - c0);
  ::close(out);
  ::close(in);
  return f;
}

// --- the same through two engines -------------------------------------------------------------

class Quiet : public livepeer::I_dataHandler {
 public:
  // Quiet closes every socket it is handed so none leak, and its i_onData keeps the connection by
  // returning true.
  void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override { ::close(s); }
  void i_onConnect(socket_t s, conn_t, void*) override {
    if (s >= 0) ::close(s);
  }
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return true; }
  void i_onBreak(conn_t, void*) override {}
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
};

class Receiver : public Quiet {
 public:
  C_TcpModule engine{this};
  conn_t conn = 0;
  std::atomic<uint64_t> got{0};

  void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override {
    // Attaches the accepted socket to this receiver's own engine; a conn of 0 means the attach
    // failed.
    conn = engine.attach_socket(s, nullptr, 0);
    if (!conn) ::close(s);
  }
  bool i_onData(conn_t, const uint8_t*, uint32_t len, void*) override {
    // A plain load and store is enough because only the thread polling the receiver engine writes
    // got; the release pairs with the acquire loads in top_up and main.
    got.store(got.load(std::memory_order_relaxed) + len, std::memory_order_release);
    return true;
  }
};

class Sender : public Quiet {
 public:
  C_TcpModule engine{this};
  const Receiver* receiver = nullptr;
  conn_t conn = 0;
  uint64_t handed = 0;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(kChunk, 'x');

  void i_onConnect(socket_t s, conn_t, void*) override {
    if (s < 0) die("engine connect");
    conn = engine.attach_socket(s, nullptr, 0);
  }
  // Refills on every completed buffer; the pass start covers buffers written at once by send(),
  // which raise no i_onSent.
  void i_onSent(conn_t, void*) override { top_up(); }
  void i_onLoop() override { top_up(); }

  void top_up() {
    if (!conn) return;
    // Example: with 8 MiB handed and nothing received the loop stops, and once 100 KiB arrive
    // there is room for one more chunk.
    while (handed < kTotal && handed - receiver->got.load(std::memory_order_acquire) < kWindow) {
      // 2 GiB is not a multiple of 100 KiB, so the last chunk is 53248 bytes.
      const uint32_t n = uint32_t(std::min<uint64_t>(kTotal - handed, kChunk));
      if (!engine.send(conn, chunk.data(), n)) die("engine send");
      handed += n;
    }
  }
};

// The loop of an engine's own poll thread, stopped by a flag.
void run_engine(C_TcpModule* engine, const std::atomic<bool>* stop) {
  while (!stop->load(std::memory_order_relaxed)) {
    // An idle pass sleeps 1 ms instead of spinning.
    if (!engine->poll()) platform::Sleep(1);
  }
}

Figures engine_copy() {
  Receiver receiver;
  Sender sender;
  sender.receiver = &receiver;
  if (!receiver.engine.start_engine(true) || !sender.engine.start_engine(true)) die("start_engine");

  uint16_t port = 0;
  conn_t listener = 0;
  // The engine's listen takes a fixed port, so a throwaway plain listener finds a free one first.
  // The port can be taken between the close and the listen, hence up to 20 tries.
  for (int attempt = 0; attempt < 20 && !listener; ++attempt) {
    const int probe = plain_listener(&port, 1);
    ::close(probe);
    listener = receiver.engine.listen(port, INADDR_LOOPBACK);
  }
  if (!listener) die("engine listen");
  if (!sender.engine.connect_to(INADDR_LOOPBACK, port, 0, 0, nullptr, 5000)) die("connect_to");
  // Both engines are polled on this thread until their callbacks have set both connections, for at
  // most 10 s.
  for (const double until = wall_seconds() + 10; !sender.conn || !receiver.conn;) {
    if (wall_seconds() > until) die("no engine connection");
    sender.engine.poll();
    receiver.engine.poll();
  }

  std::atomic<bool> stop{false};
  const double w0 = wall_seconds(), c0 = cpu_seconds();
  std::thread rx(run_engine, &receiver.engine, &stop);
  std::thread tx(run_engine, &sender.engine, &stop);
  while (receiver.got.load(std::memory_order_acquire) < kTotal) platform::Sleep(1);
  // Measured the moment the last byte arrives, before the poll threads stop.
  const Figures f = figures(wall_seconds() - w0, cpu_seconds() - c0);
  // The threads are stopped and joined before the connections close, so no poll runs while they
  // are closing.
  stop = true;
  rx.join();
  tx.join();
  sender.engine.close(sender.conn);
  receiver.engine.close(receiver.conn);
  receiver.engine.close(listener);
  return f;
}

// --- one pass over idle connections -----------------------------------------------------------

void raise_fd_limit(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= want) return;
  // Raises only the soft limit, capped by a finite hard limit, and fails if that stays below want.
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < want) die("RLIMIT_NOFILE too low");
}

void idle_passes(double* ours_us, double* bare_us) {
  raise_fd_limit(2 * kIdleConnections + 64);
  Quiet quiet;
  C_TcpModule engine(&quiet);
  if (!engine.start_engine(true)) die("start_engine");
  uint16_t port = 0;
  const int l = plain_listener(&port, 128);
  std::vector<int> ends, peers;
  std::vector<conn_t> conns;
  // The peers stay open so every engine connection remains established and idle.
  for (int i = 0; i < kIdleConnections; ++i) {
    const int s = plain_connect(port);
    const int p = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (p < 0) die("accept");
    const conn_t c = engine.attach_socket(s, nullptr, 0);
    if (!c) die("attach_socket");
    ends.push_back(s);
    peers.push_back(p);
    conns.push_back(c);
  }
  ::close(l);

  // Twenty warm-up passes are left out of the timing.
  for (int i = 0; i < 20; ++i) engine.poll();
  double t0 = wall_seconds();
  for (int i = 0; i < kIdlePasses; ++i) engine.poll();
  *ours_us = (wall_seconds() - t0) / kIdlePasses * 1e6;

  std::vector<pollfd> fds;
  // The bare poll watches the same client ends for input with a 1 ms timeout, so with nothing to
  // read both passes wait out the timeout.
  for (int s : ends) fds.push_back(pollfd{s, POLLIN, 0});
  for (int i = 0; i < 20; ++i) ::poll(fds.data(), fds.size(), 1);
  t0 = wall_seconds();
  for (int i = 0; i < kIdlePasses; ++i) ::poll(fds.data(), fds.size(), 1);
  *bare_us = (wall_seconds() - t0) / kIdlePasses * 1e6;

  for (conn_t c : conns) engine.close(c);
  for (int p : peers) ::close(p);
}

}  // namespace

int main() {
  const Figures plain = plain_copy();
  const Figures ours = engine_copy();
  std::printf(
      "tcp_copy 2 GiB over loopback: plain blocking %.0f MB/s, %.3f CPU s/GiB | two C_TcpModules "
      "%.0f MB/s, %.3f CPU s/GiB | ours/plain: speed %.2f, CPU %.2f\n",
      plain.mb_per_s, plain.cpu_per_gib, ours.mb_per_s, ours.cpu_per_gib,
      ours.mb_per_s / plain.mb_per_s, ours.cpu_per_gib / plain.cpu_per_gib);
  // Flushes so the first result shows before the long idle setup.
  std::fflush(stdout);

  double ours_us = 0, bare_us = 0;
  idle_passes(&ours_us, &bare_us);
  std::printf(
      "one pass over %d idle connections (both wait 1 ms): C_TcpModule::poll %.1f us | bare poll() "
      "%.1f us | difference %.1f us\n",
      kIdleConnections, ours_us, bare_us, ours_us - bare_us);
  return 0;
}
