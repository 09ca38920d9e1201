#pragma once
// Uploads one report: a single HTTP POST of a text body to "host:port/path", its MD5 in the header
// "file_flag". The owner steps it on every pass and drops it once its state is "finished"; the
// answer's status is not looked at.
//
// A failed lookup or connect is tried again after a pause (1 s, doubling to 60 s while failures go
// on), so an upload keeps trying as long as its owner keeps it.
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_response.h"
#include "net/interfaces.h"
#include "net/retry_pause.h"
#include "net/tcp_module.h"

namespace livepeer {

class C_file_log_client final : public C_outgoing_handler {
 public:
  static constexpr uint32_t kConnectTimeout = 4000;
  static constexpr uint32_t kRequestRoom = 2000;  // beyond target and body

  // `target` is "host[:port]/path" (port 80 by default); an empty `log_parameter` sends no
  // "log_parameter" header. The body is copied into the request.
  C_file_log_client(const std::string& target, const std::string& log_parameter, const void* body,
                    uint32_t length, tcp_module_factory tcp = {});
  ~C_file_log_client() override;
  C_file_log_client(const C_file_log_client&) = delete;
  C_file_log_client& operator=(const C_file_log_client&) = delete;

  // One pass: starts a connect while idle, then polls the engine once. The poll's result.
  bool step();
  // "", "connecting", "sending" or "finished".
  const std::string& state() const { return state_; }
  // The whole request as it goes out; empty when it could not be built.
  const std::string& request() const { return request_; }

  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;

 private:
  void fail(uint32_t now);
  void finish();

  std::string request_;
  std::string log_parameter_;
  std::string target_;
  tcp_module_factory make_tcp_;
  std::unique_ptr<I_tcpModule> tcp_;
  conn_t pending_ = 0;
  conn_t conn_ = 0;
  std::string state_;
  http_response response_;
  retry_pause pause_{1000, 60000};
};

}  // namespace livepeer
