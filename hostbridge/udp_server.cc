/*
 * Owns the I/O context, its worker threads and the session. Start arms the first receive and then
 * runs io_ on the threads. Stop, on its first call only, tells clients to quit, closes the session
 * and stops io_; every call then joins the threads and closes the socket. mutex_ guards only the
 * thread list and the two flags.
 */
#include "udp_server.h"

#include <algorithm>

namespace UDP {

Udp_Server::Udp_Server(uint16_t port) : session_(new SESSION::Udp_Session(io_, port)) {}

Udp_Server::~Udp_Server() {
  // Stop joins every thread but the calling one, so the loop below only has that one left.
  Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : threads_) {
    if (!t->joinable()) continue;
    // A thread cannot join itself (std::system_error), so when destruction runs on an I/O thread,
    // that thread is detached.
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
}

void Udp_Server::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // There is no restart after Stop, and a second Start does nothing.
  if (started_ || stopped_) return;
  started_ = true;
  // The receive is armed before the threads start, so run has work and does not return at once.
  session_->StartReceive();
  // hardware_concurrency may return 0, hence the floor of one thread.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i)
    threads_.push_back(std::make_shared<std::thread>([this] { io_.run(); }));
}

bool Udp_Server::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

void Udp_Server::Stop() {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is tested and set under the lock, so only the first caller shuts down.
    first = !stopped_;
    stopped_ = true;
  }
  if (first) {
    // QuitAll comes before Close because after Close every send returns false without sending.
    session_->QuitAll();
    session_->Close();
    io_.stop();
  }
  // Every caller joins; the socket is closed only after the threads are gone.
  JoinThreads();
  // No other thread is inside the session now.
  session_->CloseSocket();
}

void Udp_Server::JoinThreads() {
  std::vector<std::shared_ptr<std::thread>> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that joining does not hold mutex_, which a thread being joined may need for
    // stopped() or Stop.
    threads = threads_;
  }
  for (auto& t : threads)
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

}  // namespace UDP
