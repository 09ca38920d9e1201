#include "peers/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

udp_socket::~udp_socket() {
  set_handler(nullptr);
  close();
}

bool udp_socket::open_udp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  guard g(this);
  if (socket_ >= 0) ::close(socket_);
  socket_ = fd;
  port_ = port;
  return true;
}

bool udp_socket::bind_first_free_port() {
  for (uint32_t port = kFirstPort; port <= kLastPort; ++port)
    if (open_udp(uint16_t(port))) return true;
  return false;
}

void udp_socket::close() {
  guard g(this);
  if (socket_ >= 0) {
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    socket_ = -1;
  }
}

void udp_socket::set_handler(recv_handler* handler) {
  guard g(this);
  handler_ = handler;
}

uint16_t udp_socket::port() {
  guard g(this);
  return port_;
}

int udp_socket::handle() {
  guard g(this);
  return socket_;
}
