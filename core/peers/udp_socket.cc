/*
 * Binds one IPv4 UDP socket and runs a receive thread that passes each datagram to the handler.
 * The descriptor, port, stop flag and handler are atomics shared by the receive thread, senders
 * and close. close raises the stop flag, wakes a blocked recvfrom with shutdown, joins the thread
 * and only then releases the descriptor. send_to first checks the destination with refuses, then
 * sends without blocking.
 */
#include "peers/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/log.h"

udp_socket::~udp_socket() {
  // The handler is cleared first, so the receive thread calls nothing more while close joins it.
  set_handler(nullptr);
  close();
}

bool udp_socket::open_udp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  int on = 1;
  // A refused SO_BROADCAST is only logged, and the bind goes ahead.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    platform::debug_printf("udp_socket: SO_BROADCAST refused: %s\n", std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  // A failed bind closes only the new descriptor. The old socket and its thread are closed below,
  // only after a successful bind, so they keep running when the bind fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  close();
  // The stop flag is cleared before the new descriptor is published, so the new thread does not
  // exit on its first datagram.
  stopping_.store(false);
  socket_.store(fd);
  port_.store(port);
  // The receive thread starts only here, so the handler must already be set when the port is
  // bound.
  if (handler_.load() && !thread_.joinable()) thread_ = std::thread(&udp_socket::receive_loop, this, fd);
  return true;
}

bool udp_socket::bind_first_free_port() {
  // Ports are tried in order: with 35681 taken, the loop binds 35682.
  for (uint32_t port = kFirstPort; port <= kLastPort; ++port)
    if (open_udp(uint16_t(port))) return true;
  return false;
}

void udp_socket::close() {
  // The stop flag is raised before the wake-up, so the recvfrom that returns exits the loop
  // instead of retrying.
  stopping_.store(true);
  const int fd = socket_.load();
  // An unconnected UDP socket answers ENOTCONN here, but a blocked recvfrom still returns 0.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // The thread is joined before the descriptor is closed, so it never reads from a closed or
  // reused descriptor.
  if (thread_.joinable()) thread_.join();
  // exchange makes a second close do nothing.
  if (socket_.exchange(-1) >= 0) ::close(fd);
}

void udp_socket::receive_loop(int fd) {
  // The lock is held for the thread's whole life.
  guard g(this);
  uint8_t buffer[kBufferSize];
  bool error_logged = false;
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC: the datagram's whole length, so that a longer one is seen and dropped.
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
    if (stopping_.load()) break;
    if (n < 0) {
      const int e = errno;
      // Transient errors are retried at once. Any other error is logged once, and then each retry
      // waits 10 ms so the loop does not spin.
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNREFUSED || e == ENOBUFS ||
          e == ENOMEM || e == EHOSTUNREACH || e == ENETUNREACH)
        continue;
      if (!error_logged) {
        platform::debug_printf("udp_socket: receive failed: %s; retrying\n", std::strerror(e));
        error_logged = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // With MSG_TRUNC, n is the datagram's true size, so n above 4096 marks a datagram that was cut
    // and is dropped.
    if (n == 0 || n > kBufferSize || from.sin_family != AF_INET) continue;
    if (recv_handler* handler = handler_.load())
      handler->on_datagram(reinterpret_cast<const char*>(buffer), int(n), from.sin_addr.s_addr,
                           from.sin_port);
  }
}

void udp_socket::set_broadcast_addresses(const std::vector<uint32_t>& addresses) {
  std::lock_guard<std::mutex> lock(broadcasts_mutex_);
  broadcasts_ = addresses;
}

bool udp_socket::is_broadcast(uint32_t ip) {
  std::lock_guard<std::mutex> lock(broadcasts_mutex_);
  return std::find(broadcasts_.begin(), broadcasts_.end(), ip) != broadcasts_.end();
}

bool udp_socket::refuses(uint32_t ip, uint32_t port_word, bool broadcast) {
  const uint32_t host = ntohl(ip);
  if ((port_word & 0xFFFF) == 0) return true;
  if ((host >> 24) == 0 || host >= 0xE0000000u) return true;
  return is_broadcast(ip) != broadcast;
}

bool udp_socket::send_to(uint32_t ip, uint32_t port_word, const uint8_t* data, int length,
                         bool broadcast) {
  const uint16_t port = uint16_t(port_word & 0xFFFF);
  if (!data || length <= 0 || refuses(ip, port_word, broadcast)) return false;
  const int fd = socket_.load();
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip;
  to.sin_port = port;
  // MSG_DONTWAIT turns a full send queue into a failed send, and MSG_NOSIGNAL keeps a send error
  // from raising a signal.
  ssize_t n = ::sendto(fd, data, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n == length;
}
