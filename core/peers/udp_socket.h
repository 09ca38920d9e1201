#pragma once
// The engine's one UDP socket, bound on every interface to the first free port from 35681, with
// SO_BROADCAST for the LAN greeting. Once a handler is set, a receive thread hands every datagram
// of 1 to 4096 bytes to it with its source (IPv4 and port in network order); empty and longer
// datagrams are dropped, and the thread ends only when the socket is closed.
//
// The receive thread holds the socket's lock for its life, so nothing else waits for that lock:
// the descriptor, the port and the handler are atomics, and send_to, close, port and handle never
// take it. The handler is not owned and must outlive the thread (close() or the destructor).
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core_base.h"
#include "shared/multi_thread.h"

class udp_socket : public multi_thread<udp_socket> {
 public:
  static constexpr uint16_t kFirstPort = 35681;
  static constexpr uint16_t kLastPort = 65534;
  static constexpr int kBufferSize = 4096;

  explicit udp_socket(recv_handler* handler) : handler_(handler) {}
  ~udp_socket() override;
  udp_socket(const udp_socket&) = delete;
  udp_socket& operator=(const udp_socket&) = delete;

  // Binds INADDR_ANY:port (closing a socket already open); false when the port is taken. Starts
  // the receive thread when a handler is set.
  bool open_udp(uint16_t port);
  // The first port from kFirstPort to kLastPort that binds; false when none does.
  bool bind_first_free_port();
  // Stops and joins the receive thread, then closes the descriptor; later sends fail. Not from
  // the receive thread.
  void close();
  void set_handler(recv_handler* handler) { handler_.store(handler); }

  // One datagram to {ip, low 16 bits of port_word}, both in network order, without blocking.
  // Refused (nothing sent, false): no data, a closed socket, port 0, an address in 0.0.0.0/8,
  // multicast or above (224.0.0.0 and up, 255.255.255.255 included), and an own interface's
  // broadcast address unless `broadcast` is set, which in turn allows only those. True when the
  // whole datagram went out; a full send queue is a failed send. Virtual so that tests can record.
  virtual bool send_to(uint32_t ip, uint32_t port_word, const uint8_t* data, int length,
                       bool broadcast);
  // Whether send_to refuses the destination whatever the data (the list of send_to above).
  bool refuses(uint32_t ip, uint32_t port_word, bool broadcast);
  // The broadcast addresses of the own interfaces (network order), for send_to's check.
  void set_broadcast_addresses(const std::vector<uint32_t>& addresses);

  // The bound port in host order (0 before the first bind).
  uint16_t port() const { return port_.load(); }
  int handle() const { return socket_.load(); }

 private:
  void receive_loop(int fd);
  bool is_broadcast(uint32_t ip);

  std::atomic<int> socket_{-1};
  std::atomic<uint16_t> port_{0};
  std::atomic<recv_handler*> handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex broadcasts_mutex_;
  std::vector<uint32_t> broadcasts_;
};
