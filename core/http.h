#pragma once
// One HTTP request over a plain TCP socket: the HEAD that learns a video's length and the
// statistics report. One object per request. Redirects (302) are followed, at most five.
//
// Every connect, send and head receive is bounded by a time-out (10 s by default), and cancel()
// ends a blocked request at once from any thread: Linux cannot terminate a thread that waits in a
// socket call, so the owner of a request stops it this way.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "downloader.h"
#include "url_split.h"

class http final : public downloader {
 public:
  static constexpr uint32_t kHead = 4;
  static constexpr uint32_t kGetFrom = 0x10;
  static constexpr uint32_t kDefaultTimeoutMs = 10000;
  static constexpr int kMaxRedirects = 5;
  static constexpr size_t kReceiveBufferSize = 65536;

  http();
  ~http();
  http(const http&) = delete;
  http& operator=(const http&) = delete;

  void set_flags(uint32_t flags) { flags_ = flags; }
  void set_timeout_ms(uint32_t ms) { timeout_ms_ = ms; }

  // Sends the request and reads the response head; with kHead the content length becomes the
  // total. True when a response other than 302 arrived. Only HEAD requests are made so far.
  bool run();
  // Safe from any thread, also before or after run(): run() then fails promptly.
  void cancel();

  int status_code() const { return status_; }
  uint64_t content_length() const { return content_length_; }
  // The address asked last (a redirect replaces it).
  const std::string& address() const { return address_; }

  // downloader
  void set_source(const std::string& address, int64_t file_length) override;
  void set_sink(recv_handler* sink) override { sink_ = sink; }
  bool start(uint32_t offset_low, uint32_t offset_high, uint32_t length, uint32_t tick) override;
  void stop() override;
  void tick(uint32_t) override {}
  bool idle() override { return true; }
  float speed() override { return 0.0f; }

 private:
  bool connect_to(const url_parts& url);
  bool send_all(const std::string& text);
  // Reads until CRLF CRLF, a full buffer, the end of the stream or the time-out; the byte count.
  size_t receive_head();
  // Waits for `events` on the socket until the deadline (monotonic ms) or a cancel.
  bool wait_socket(short events, uint64_t deadline_ms);
  void close_socket();

  std::string address_;
  std::string address_copy_;
  int socket_ = -1;  // written only under socket_mutex_; read by the request's own thread
  std::mutex socket_mutex_;
  std::atomic<bool> cancelled_{false};
  uint16_t port_ = 80;
  std::string host_;
  std::string path_;
  std::unique_ptr<char[]> receive_buffer_;
  recv_handler* sink_ = nullptr;
  uint32_t flags_ = 0;
  int status_ = 0;
  uint64_t content_length_ = 0;
  uint32_t timeout_ms_ = kDefaultTimeoutMs;
};
