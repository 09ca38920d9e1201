#pragma once
// The download module's client of its stream's time server. It asks for the stream's parameter
// text ("get_parameter"), then polls the segment list ("query"), and hands every answer to the
// module. One request is in flight at most; its connection runs on the module's NAT module,
// which routes the socket events back here by the request's tag.
//
// Retry rules: before the first answer and after a changed "param_check_sum" it asks at once;
// after a 200 query answer it waits poll_interval; no request starts within 2000 ms of a failed
// attempt, so a refusing or broken server is never hit at loop speed. An answer is dropped as a
// failure when its header does not end within 10239 bytes, its Content-Length is negative or
// above 1 MiB, or it is not complete 30000 ms after the send.
#include <cstdint>
#include <memory>
#include <string>

#include "net/config_parser.h"
#include "module/conn_ctx.h"
#include "net/http_response.h"
#include "net/interfaces.h"
#include "net/stream_ids.h"

namespace livepeer {

class I_time_data_handler {
 public:
  virtual ~I_time_data_handler() = default;
  // A 200 query answer: the body, zero-terminated, and its length. `own_port` is true when the
  // server's "Port" header names the local port of the request's connection.
  virtual void on_time_answer(const char* text, uint32_t length, bool own_port) = 0;
  // A 200 parameter answer (zero-terminated).
  virtual void on_parameters(const char* text) = 0;
};

struct time_request : conn_ctx {
  time_request() : conn_ctx{kConnTimeServer} {}
  time_request(const time_request&) = delete;
  time_request& operator=(const time_request&) = delete;

  uint32_t state = 0;  // 2 once sent
  uint32_t ip = 0;
  uint16_t port = 0;
  conn_t conn = 0;  // the pending connect, then the attached connection
  http_response response;
  uint32_t local_ip = 0;
  uint16_t local_port = 0;
  uint32_t sent_tick = 0;
};

class C_time_server : public I_Handler_base {
 public:
  static constexpr uint32_t kDefaultInterval = 20000;     // ms
  static constexpr uint32_t kConnectTimeout = 4000;       // ms
  static constexpr uint32_t kRetryPause = 2000;           // ms after a failed attempt
  static constexpr uint32_t kSlowdown = 2000;             // ms added by a peer's slow-down
  static constexpr uint32_t kAnswerTimeout = 30000;       // ms from the send
  static constexpr int64_t kMaxContentLength = 1 << 20;   // bytes
  static constexpr uint32_t kMinBodyBuffer = 8192;
  static constexpr uint32_t kRequestBufferSize = 1024;

  // Addresses in host order. `tcp` and `handler` are not owned and outlive the client.
  C_time_server(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                I_time_data_handler* handler);
  // Closes and frees a request in flight.
  ~C_time_server() override;
  C_time_server(const C_time_server&) = delete;
  C_time_server& operator=(const C_time_server&) = delete;

  // Starts a request when one is due; never counts as work.
  bool step() override;
  void i_onAccept(conn_t, socket_t, uint32_t, uint16_t, uint32_t, uint16_t) override {}
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  const char* state_text() override { return state_text_.c_str(); }

  // A peer asked for slower polling: poll_interval = access_interval + 2000 until the next
  // parameter answer.
  void poll_slowdown();
  // The local IPv4 of the last connection to the server (host order), 0 before any.
  uint32_t local_ip() const { return local_ip_; }

  int32_t last_status() const { return last_status_; }
  uint32_t poll_interval() const { return poll_interval_; }
  uint32_t access_interval() const { return access_interval_; }
  bool need_parameters() const { return need_params_; }
  const std::string& parameter_text() const { return param_text_; }
  const std::string& checksum() const { return checksum_; }
  bool in_flight() const { return request_ != nullptr; }

 private:
  void start_request(uint32_t now);
  void send_request();
  // Closes the connection and frees the request; `failed` starts the retry pause.
  void release(bool failed);
  void finish_answer();
  std::string address_text() const;

  stream_ids ids_;
  uint32_t ip_;
  uint16_t port_;
  I_tcpModule* tcp_;
  I_time_data_handler* handler_;
  std::unique_ptr<time_request> request_;
  int32_t last_status_ = 0;
  uint32_t poll_interval_ = kDefaultInterval;
  uint32_t access_interval_ = kDefaultInterval;
  uint32_t last_answer_tick_;
  std::string state_text_;
  std::string param_text_;
  std::string checksum_;
  bool need_params_ = true;
  C_config_parser config_;
  uint32_t local_ip_ = 0;
  bool retry_pause_ = false;
  uint32_t failed_tick_ = 0;
};

}  // namespace livepeer
