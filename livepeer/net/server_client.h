#pragma once
// The request path that a download module's server clients (time server, tracker, log server)
// share: one HTTP GET at a time over a connection of the module's NAT module, whose socket
// events come back here by the request's tag.
//
// A request is connected, given TCP keep-alive, sent, and read until its answer is complete;
// then the client sees the answer and the connection is closed. Rules every client gets:
// - no connect is ever made to 0.0.0.0: such an attempt fails at once as a timed-out connect;
// - an answer is dropped as a failure when its header does not end within 10239 bytes, its
//   Content-Length is negative or above 1 MiB, or it is not complete 30000 ms after the send;
// - every failed attempt (failed connect, attach or send, a request that cannot be built, a
//   break before the answer is complete, a dropped or non-200 answer) opens a 2000 ms pause
//   that the client's own schedule may honour; a 200 answer ends it.
#include <cstdint>
#include <memory>
#include <string>

#include "net/conn_ctx.h"
#include "net/http_response.h"
#include "net/interfaces.h"

namespace livepeer {

// The context of one request on the NAT module.
struct request_context : conn_ctx {
  explicit request_context(uint32_t type) : conn_ctx{type} {}
  request_context(const request_context&) = delete;
  request_context& operator=(const request_context&) = delete;

  uint32_t state = 0;  // 2 once sent
  uint32_t ip = 0;     // the server, host order
  uint16_t port = 0;
  conn_t conn = 0;  // the pending connect, then the attached connection
  http_response response;
  uint32_t local_ip = 0;  // of the connection, host order
  uint16_t local_port = 0;
  uint32_t sent_tick = 0;
};

class C_server_client : public I_Handler_base {
 public:
  static constexpr uint32_t kConnectTimeout = 4000;      // ms
  static constexpr uint32_t kRetryPause = 2000;          // ms after a failed attempt
  static constexpr uint32_t kAnswerTimeout = 30000;      // ms from the send
  static constexpr int64_t kMaxContentLength = 1 << 20;  // bytes
  static constexpr uint32_t kRequestBufferSize = 1024;

  // Closes and frees a request in flight.
  ~C_server_client() override;
  C_server_client(const C_server_client&) = delete;
  C_server_client& operator=(const C_server_client&) = delete;

  void i_onAccept(conn_t, socket_t, uint32_t, uint16_t, uint32_t, uint16_t) override {}
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  const char* state_text() override { return state_text_.c_str(); }

  bool in_flight() const { return request_ != nullptr; }

 protected:
  // `name` leads the state texts ("time_svr", "log_svr"); `conn_type` tags the requests. `tcp`
  // is not owned and outlives the client; a null one starts nothing.
  C_server_client(const char* name, uint32_t conn_type, I_tcpModule* tcp);

  // Starts a request to ip:port (host order) unless one is in flight. `target` names the server
  // in the state texts.
  void start_request(uint32_t ip, uint16_t port, const std::string& target);
  // Drops a sent request whose answer is overdue.
  void expire_answer(uint32_t now);
  // True within kRetryPause of the last failed attempt.
  bool paused(uint32_t now) const;

  // The URL of the request about to be sent; "" when none can be made (a failed send).
  virtual std::string request_url(const request_context& request) = 0;
  // The connection's local address is in `request`, before request_url.
  virtual void on_connected(const request_context&) {}
  // A complete answer of any status, still in `request.response`. Afterwards the connection is
  // closed and the request freed; a status other than 200 counts as a failed attempt.
  virtual void on_answer(request_context& request) = 0;

  I_tcpModule* tcp_;
  std::string state_text_;

 private:
  void send_request();
  void finish_answer();
  // Closes the connection and frees the request; `failed` opens the retry pause, else ends it.
  void release(bool failed);
  enum class outcome { sent, broken, timed_out };
  void set_state(outcome what);

  const char* name_;
  uint32_t conn_type_;
  std::string target_;
  std::unique_ptr<request_context> request_;
  bool failed_ = false;
  uint32_t failed_tick_ = 0;
};

}  // namespace livepeer
