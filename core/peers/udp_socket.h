#pragma once
// The engine's one UDP socket, bound on every interface to the first free port from 35681. For now
// it only holds the port: nothing is received or sent on it yet.
#include <cstdint>

#include "core_base.h"
#include "shared/multi_thread.h"

class udp_socket : public multi_thread<udp_socket> {
 public:
  static constexpr uint16_t kFirstPort = 35681;
  static constexpr uint16_t kLastPort = 65534;

  // The handler is not owned.
  explicit udp_socket(recv_handler* handler) : handler_(handler) {}
  ~udp_socket() override;
  udp_socket(const udp_socket&) = delete;
  udp_socket& operator=(const udp_socket&) = delete;

  // Binds INADDR_ANY:port; false when the port is taken.
  bool open_udp(uint16_t port);
  // The first port from kFirstPort to kLastPort that binds; false when none does.
  bool bind_first_free_port();
  void close();
  void set_handler(recv_handler* handler);

  // The bound port in host order (0 before the first bind).
  uint16_t port();
  int handle();

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
  recv_handler* handler_;
};
