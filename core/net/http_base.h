#pragma once
// The minimal HTTP/1.1 client under the index-server requests: one socket, the address split, a
// connect, the request its subclass sends, and the answer's head; 302 answers are followed, at
// most five. Connects, sends and receives time out after 10 s, and abort() ends a blocked call
// at once from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/multi_thread.h"

class http_base : public multi_thread<http_base> {
 public:
  static constexpr size_t kReceiveBufferSize = 65536;
  static constexpr size_t kMaxBody = 8191;
  static constexpr uint32_t kTimeoutMs = 10000;
  static constexpr int kMaxRedirects = 5;
  static const char kUserAgent[];

  http_base();
  // Closes the socket.
  ~http_base() override;
  http_base(const http_base&) = delete;
  http_base& operator=(const http_base&) = delete;

  // A fresh TCP socket (an open one is closed first); false when none can be made or after abort.
  virtual bool open_socket();
  virtual void close_socket();
  // Split, connect, send, receive the head; a 302 goes round again with its "Location". True when
  // an answer other than 302 arrived.
  virtual bool run();
  // Ends a blocked connect, send or receive, and makes every later one fail. Any thread.
  void abort();

  void set_address(const std::string& address);
  const std::string& address() const { return address_; }
  int status() const { return status_; }
  uint64_t total_length() const { return total_length_; }

 protected:
  virtual bool send_request() = 0;
  bool crack_url();
  bool connect_host();
  bool send_text(const std::string& text);
  // The answer's body, at most 8191 bytes: only for a 200 or 206 that announced a length. True
  // once the announced total is in or the next part would not fit (that part is left out); false
  // when a receive fails on the way.
  bool collect_body(std::string& body);

  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }

 private:
  size_t receive_head();

  int socket_ = -1;  // written under socket_mutex_
  std::mutex socket_mutex_;
  std::atomic<bool> aborted_{false};
  uint16_t port_ = 80;
  std::string path_;
  std::unique_ptr<char[]> receive_buffer_;
  size_t body_offset_ = 0;
  bool has_body_ = false;
  std::string host_;
  std::string address_;
  std::string address_copy_;
  int status_ = 0;
  uint64_t total_length_ = 0;
  size_t first_part_ = 0;  // body bytes that came with the head
};
