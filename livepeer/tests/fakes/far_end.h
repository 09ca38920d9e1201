#pragma once
// The far end of a component's connections, played by a test with plain loopback sockets while
// the component is stepped: every wait runs `step` between its checks and is bounded in real
// time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"

namespace livepeer::fakes {

inline sockaddr_in ipv4_address(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

// A listener on `ip` (host order) and an ephemeral port, written to `port`; -1 on failure.
inline int listening_socket(uint32_t ip, uint16_t& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = ipv4_address(ip, 0);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) {
    ::close(s);
    return -1;
  }
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

class FarEnd {
 public:
  explicit FarEnd(std::function<void()> step) : step_(std::move(step)) {}

  // Steps until `done` holds; false when `bound_ms` passed first.
  bool pump(const std::function<bool()>& done, uint32_t bound_ms = 5000) {
    const uint32_t start = platform::system_clock().tick_ms();
    while (!done()) {
      if (platform::system_clock().tick_ms() - start > bound_ms) return false;
      step_();
    }
    return true;
  }
  void settle(uint32_t ms) { pump([] { return false; }, ms); }

  // The next connection on `listener`, or -1.
  int accept_on(int listener, uint32_t bound_ms = 5000) {
    int got = -1;
    pump(
        [&] {
          pollfd p{listener, POLLIN, 0};
          if (::poll(&p, 1, 0) == 1) got = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          return got >= 0;
        },
        bound_ms);
    return got;
  }
  // Up to `n` bytes: fewer when the other side closed or the bound passed.
  std::string read(int s, size_t n) {
    std::string out;
    pump([&] {
      char buf[64];
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        const ssize_t r = ::recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) return true;
        out.append(buf, size_t(r));
      }
      return out.size() >= n;
    });
    return out;
  }
  // Whether the component closed its end of `s` within the bound.
  bool closed(int s, uint32_t bound_ms = 2000) {
    return pump(
        [&] {
          char c;
          return ::recv(s, &c, 1, MSG_DONTWAIT) == 0;
        },
        bound_ms);
  }
  static void send(int s, const std::string& bytes) {
    ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

 private:
  std::function<void()> step_;
};

}  // namespace livepeer::fakes
