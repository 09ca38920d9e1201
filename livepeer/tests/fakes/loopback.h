#pragma once
// A connected pair of loopback TCP sockets, so that code reading a socket's local address sees a
// real one. The client end may be bound to any 127.x.y.z address first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "net/interfaces.h"

namespace livepeer::fakes {

struct LoopbackPair {
  socket_t client = -1;
  socket_t server = -1;
  uint16_t client_port = 0;

  LoopbackPair() = default;
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
  ~LoopbackPair() {
    if (server >= 0) ::close(server);
  }
  // The client end now belongs to whoever it was handed to.
  socket_t take_client() {
    socket_t s = client;
    client = -1;
    return s;
  }
};

// `client_ip` in host order, 0 for the kernel's choice. False when any step fails.
inline bool make_loopback(LoopbackPair& pair, uint32_t client_ip = 0) {
  const socket_t l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return false;
  }
  const socket_t c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client_ip) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(client_ip);
    ::bind(c, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (c >= 0) ::close(c);
    ::close(l);
    return false;
  }
  pair.server = ::accept(l, nullptr, nullptr);
  ::close(l);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
  pair.client = c;
  pair.client_port = ntohs(local.sin_port);
  return pair.server >= 0;
}

// A TCP socket on an ephemeral loopback port: listening, or only bound (connects are refused).
// `flags` go to socket(), such as SOCK_NONBLOCK. Closed with the object.
struct LoopbackPort {
  explicit LoopbackPort(bool listening, int flags = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  int fd = -1;
  uint16_t port = 0;
};

}  // namespace livepeer::fakes
