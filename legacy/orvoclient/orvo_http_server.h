#pragma once
// COrvoHttpServer: the probe's one-request HTTP server on 127.0.0.1. Every connection gets one
// answer to the first piece it sends (at most 4096 bytes) and is closed: the cross-domain policy
// when the piece, read as GBK, names "crossdomain.xml" anywhere, else the single byte "0".
//
// One accept thread polls the listener, a wake-up event and the connections that have not sent
// yet. At most 64 wait at once (a new one closes the oldest), and one silent for the silence limit
// is closed unanswered, so a client that sends nothing delays neither later probes nor Term.
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

class COrvoHttpServer {
 public:
  static constexpr uint32_t kSilenceLimitMs = 5000;
  static constexpr size_t kMaxWaiting = 64;

  explicit COrvoHttpServer(uint32_t silence_limit_ms = kSilenceLimitMs);
  virtual ~COrvoHttpServer();
  COrvoHttpServer(const COrvoHttpServer&) = delete;
  COrvoHttpServer& operator=(const COrvoHttpServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port, see port()) and starts the accept thread.
  // 1 on success, 0 on failure (the port is taken, ...).
  int Init(uint16_t port);
  // Ends the accept thread, which closes every connection, and closes the listener. Answers 1.
  int Term();

  // The bound port, 0 when not listening.
  uint16_t port() const { return port_; }

  // The answer to a first piece.
  std::string Answer(std::string_view piece) const;
  // The policy reply, as sent.
  static std::string PolicyReply();

 private:
  void HttpThread();

  int socket_ = -1;
  std::thread thread_;
  std::string reply_;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  const uint32_t silence_limit_ms_;
};
