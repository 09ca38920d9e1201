#pragma once
// The download module's client of its stream's time server. It asks for the stream's parameter
// text ("get_parameter"), then polls the segment list ("query"), and hands every answer to the
// module. One request is in flight at most, on the shared request path (server_client.h).
//
// Retry rules: before the first answer and after a changed "param_check_sum" it asks at once;
// after a 200 query answer it waits poll_interval; no request starts within 2000 ms of a failed
// attempt, so a refusing or broken server is never hit at loop speed.
#include <cstdint>
#include <memory>
#include <string>

#include "net/server_client.h"
#include "net/config_parser.h"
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

class C_time_server : public C_server_client {
 public:
  static constexpr uint32_t kDefaultInterval = 20000;  // ms
  static constexpr uint32_t kSlowdown = 2000;          // ms added by a peer's slow-down
  static constexpr uint32_t kMinBodyBuffer = 8192;

  // Addresses in host order. `tcp` and `handler` are not owned and outlive the client.
  C_time_server(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                I_time_data_handler* handler);

  // Starts a request when one is due; never counts as work.
  bool step() override;

  // A peer asked for slower polling: poll_interval = access_interval + 2000 until the next
  // parameter answer.
  void poll_slowdown();
  // The local IPv4 of the last connection to the server (host order), 0 before any.
  virtual uint32_t local_ip() const { return local_ip_; }

  int32_t last_status() const { return last_status_; }
  uint32_t poll_interval() const { return poll_interval_; }
  uint32_t access_interval() const { return access_interval_; }
  bool need_parameters() const { return need_params_; }
  const std::string& parameter_text() const { return param_text_; }
  const std::string& checksum() const { return checksum_; }

 private:
  std::string request_url(const request_context& request) override;
  void on_connected(const request_context& request) override { local_ip_ = request.local_ip; }
  void on_answer(request_context& request) override;

  stream_ids ids_;
  uint32_t ip_;
  uint16_t port_;
  I_time_data_handler* handler_;
  int32_t last_status_ = 0;
  uint32_t poll_interval_ = kDefaultInterval;
  uint32_t access_interval_ = kDefaultInterval;
  uint32_t last_answer_tick_;
  std::string param_text_;
  std::string checksum_;
  bool need_params_ = true;
  C_config_parser config_;
  uint32_t local_ip_ = 0;
};

}  // namespace livepeer
