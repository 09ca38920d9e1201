/*
 * Wraps the POSIX socket calls the HTTP client needs. It offers a resolver that tries a dotted
 * IPv4 address before getaddrinfo, a socket factory, and a connect that runs non-blocking and
 * polls in 20 ms slices against a monotonic deadline and an optional stop flag. It also sets
 * per-socket time-outs and has a send loop. Every call works on a descriptor the caller owns, and
 * none of them closes it.
 */
#include "net/socket_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace socket_ops {
namespace {

constexpr int kSocketBufferSize = 65536;
constexpr int kConnectSliceMs = 20;

}  // namespace

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC does not jump with wall-clock changes, so deadlines measured with it hold.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

bool resolve_ipv4(const std::string& host, uint16_t port, sockaddr_in& out, int& error) {
  error = 0;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // inet_pton answers 1 only for a valid dotted address, which skips the lookup.
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    // A success with an empty list is reported as EAI_NONAME, so a failure never leaves error at
    // 0.
    if (error == 0) error = EAI_NONAME;
    return false;
  }
  // Only the first result is used. Just sin_addr is copied, so the port set above stays.
  out.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

int open_tcp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = kSocketBufferSize;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

bool connect_with_deadline(int fd, const sockaddr_in& target, uint32_t timeout_ms,
                           const std::atomic<bool>* stop) {
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking, connect returns EINPROGRESS at once instead of waiting for the handshake.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    const uint64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
      if (stop && stop->load()) break;
      uint64_t now = monotonic_ms();
      if (now >= deadline) break;
      uint64_t left = deadline - now;
      pollfd p{fd, POLLOUT, 0};
      // Each slice lasts at most 20 ms, so a set stop flag is seen within about that time. The
      // last slice is cut to what is left: with 15 ms left, poll waits 15.
      int n = ::poll(&p, 1, left < kConnectSliceMs ? int(left) : kConnectSliceMs);
      if (n < 0 && errno != EINTR) break;
      // A poll time-out or EINTR goes back to check the stop flag and the deadline.
      if (n <= 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // Writability alone does not mean success; SO_ERROR holds the connect's result.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return connected;
}

void set_timeouts(int fd, uint32_t receive_ms, uint32_t send_ms) {
  if (receive_ms) {
    // 10000 ms gives 10 s and 0 µs, and 1500 ms gives 1 s and 500000 µs.
    timeval tv{time_t(receive_ms / 1000), suseconds_t((receive_ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (send_ms) {
    timeval tv{time_t(send_ms / 1000), suseconds_t((send_ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

bool send_all(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A send of 0 bytes sets no errno, so EPIPE is set to give the caller a cause.
      if (n == 0) errno = EPIPE;
      return false;
    }
  }
  return true;
}

}  // namespace socket_ops
