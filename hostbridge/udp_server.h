#pragma once
// The control server: the I/O service, its threads and the session. Built by the controller's
// Init (which fails with the bind), started once, stopped by Fini or at destruction.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "udp_session.h"

namespace UDP {

class Udp_Server {
 public:
  // Binds 127.0.0.1:port (0: a free port). Throws boost::system::system_error when that fails.
  explicit Udp_Server(uint16_t port);
  // Stops the server when that has not happened, then joins every I/O thread.
  ~Udp_Server();
  Udp_Server(const Udp_Server&) = delete;
  Udp_Server& operator=(const Udp_Server&) = delete;

  SESSION::Udp_Session& session() { return *session_; }
  uint16_t port() const { return session_->LocalPort(); }

  // The first receive, then one I/O thread per processor (at least one).
  void Start();
  // Every listed client is told to quit and dropped, the socket is closed, the service stopped and
  // the I/O threads joined, except the calling thread when it is one of them (a shell callback
  // may stop the bridge): that one is joined at destruction. Safe to call again.
  void Stop();
  bool stopped() const;

  // ORVO_TV_HIDEORSHOW to a listed client; a send error is thrown.
  void Send_Orvo_Show(int64_t id) { session_->SendShow(id); }

 private:
  void JoinThreads();

  boost::asio::io_context io_;
  std::unique_ptr<SESSION::Udp_Session> session_;
  mutable std::mutex mutex_;  // threads_, started_, stopped_
  std::vector<std::shared_ptr<std::thread>> threads_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace UDP
