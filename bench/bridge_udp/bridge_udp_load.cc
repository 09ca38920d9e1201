// Load generator for the bridge's control port, and the reference it is read against.
//
//   bridge_udp_load --bridge-port P [--seconds S]
//
// For N = 1, 4 and 16 senders (each on its own loopback socket, in a closed loop: send, wait for
// the reply, send again) and two mixes (ORVO_STATS_OK, and ORVO_VA_STATUS with a full body) it
// measures replies per second, round-trip p50/p99 and replies lost (none within 200 ms), first
// against the bridge on port P, then against an in-process Boost.Asio UDP echo server with the same
// thread count and one receive outstanding, and prints both side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostbridge_exports.h"
#include "shared/coding.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(char(v ? (b | 0x80) : b));
  } while (v);
  return out;
}
std::string Field(int f, uint64_t v) { return Varint(uint64_t(f) << 3) + Varint(v); }
std::string Float(int f, float x) {
  std::string s = Varint((uint64_t(f) << 3) | 5);
  orvo::PutFixed32LE(s, [&] {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
  }());
  return s;
}

// Module ids with the top bit set, as the bridge's clients have: 15-byte headers.
std::string Request(bool va, int sender) {
  uint64_t id = 0x8000000000000000ull | (uint64_t(sender) << 8) | 0x5A;
  std::string d = Field(1, id) + Field(2, va ? 6 : 2) + Field(3, 1);
  if (va) {
    d += Float(1, 512.5f) + Field(2, 3) + Float(3, 100.25f) + Float(4, 50.75f) + Field(5, 4) +
         Field(6, 5) + Field(7, 6) + Field(8, 1ull << 33) + Field(9, 1ull << 32) +
         Field(10, 1ull << 31);
  }
  return d;
}

struct Point {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t lost = 0;
};

Point Run(uint16_t port, int senders, bool va, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> rtts(static_cast<size_t>(senders));
  std::vector<uint64_t> lost(static_cast<size_t>(senders), 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::string req = Request(va, s);
      char buf[2048];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (send(fd, req.data(), req.size(), 0) < 0) continue;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
          ++lost[size_t(s)];
          continue;
        }
        if (recv(fd, buf, sizeof buf, 0) <= 0) continue;
        rtts[size_t(s)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  Point p;
  for (int s = 0; s < senders; ++s) {
    all.insert(all.end(), rtts[size_t(s)].begin(), rtts[size_t(s)].end());
    p.lost += lost[size_t(s)];
  }
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    p.per_second = double(all.size()) / seconds;
    p.p50_us = all[all.size() / 2];
    p.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return p;
}

// The reference: one strand, one receive outstanding, the datagram sent straight back.
class EchoServer {
 public:
  EchoServer()
      : strand_(boost::asio::make_strand(io_)),
        socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    Receive();
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  void Receive() {
    socket_.async_receive_from(
        boost::asio::buffer(buf_), from_,
        boost::asio::bind_executor(strand_, [this](boost::system::error_code ec, size_t n) {
          if (ec == boost::asio::error::operation_aborted) return;
          if (!ec)
            socket_.send_to(boost::asio::buffer(buf_, std::min<size_t>(n, 15)), from_, 0, ec);
          Receive();
        }));
  }
  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint from_;
  char buf_[1025];
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  int bridge_port = 0;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bridge-port")
      bridge_port = atoi(argv[i + 1]);
    else if (a == "--seconds")
      seconds = atof(argv[i + 1]);
  }
  if (bridge_port <= 0 || bridge_port > 65535 || seconds <= 0 || seconds > 600) {
    fprintf(stderr, "usage: %s --bridge-port P [--seconds S]\n", argv[0]);
    return 1;
  }
  static_assert(kVaStatusInfoSize == 52, "the status record the bridge fills per VA datagram");
  EchoServer echo;
  printf("%-10s %3s | %12s %9s %9s %6s | %12s %9s %9s %6s\n", "mix", "N", "bridge/s", "p50 us",
         "p99 us", "lost", "echo/s", "p50 us", "p99 us", "lost");
  for (bool va : {false, true}) {
    for (int n : {1, 4, 16}) {
      Point b = Run(uint16_t(bridge_port), n, va, seconds);
      Point e = Run(echo.port(), n, va, seconds);
      printf("%-10s %3d | %12.0f %9.1f %9.1f %6llu | %12.0f %9.1f %9.1f %6llu\n",
             va ? "VA_STATUS" : "STATS_OK", n, b.per_second, b.p50_us, b.p99_us,
             (unsigned long long)b.lost, e.per_second, e.p50_us, e.p99_us,
             (unsigned long long)e.lost);
      fflush(stdout);
    }
  }
  return 0;
}
