#pragma once
// Our stand-in for the outside local proxy: listens on 127.0.0.1, reads one request head per
// connection and hands the socket, the absolute address and the byte offset to the observer.
//
// Threads: one reads (accepts and collects heads of every connection with poll, so a slow
// client holds up nobody), one hands over (on_request may block for a long time; reading goes
// on meanwhile). A handed-over socket is never touched again.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "proxy_base.h"
#include "request_head.h"

namespace proxy_stand_in {

class proxy : public proxy_base {
 public:
  static constexpr int kDefaultPort = 19528;
  static constexpr uint32_t kHeadTimeoutMs = 5000;
  static constexpr size_t kMaxReading = 1024;  // connections still sending their heads

  // Listens on 127.0.0.1:`port` (0: any free port).
  explicit proxy(int port);
  ~proxy();
  proxy(const proxy&) = delete;
  proxy& operator=(const proxy&) = delete;

  void add_observer(observer* o) override;
  void stop() override;

  // The port listened on; 0 when the listener could not be made.
  int bound_port() const { return port_; }

  // ORVO_PROXY_PORT when it is a decimal port, else 19528.
  static int port_from_environment();

 private:
  struct reading {
    std::string received;
    uint32_t since = 0;  // tick of accept
  };
  struct handover {
    int socket;
    request req;
  };

  void reader();
  void hander();
  void accept_all();
  // Reads what a connection has; true when it is finished with (handed over or closed).
  bool read_some(int fd, reading& r);
  void refuse(int fd, const char* answer);

  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<observer*> observer_{nullptr};
  std::map<int, reading> reading_;  // reader thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<handover> queue_;
  bool stopping_ = false;
  bool stopped_ = false;

  std::thread reader_thread_;
  std::thread hander_thread_;
};

}  // namespace proxy_stand_in
