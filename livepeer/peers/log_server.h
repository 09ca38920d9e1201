#pragma once
// The download module's client of its stream's log server: it keeps the newest runtime record
// the module hands it and reports it at the report interval.
//
// For now it keeps the record and its settings and sends nothing.
#include <cstdint>
#include <memory>
#include <string>

#include "net/config_parser.h"
#include "net/interfaces.h"
#include "module/timer_table.h"

namespace livepeer {

class C_log_server : public I_Handler_base {
 public:
  static constexpr size_t kRecordBufferSize = 286;  // the record and up to 10 entries of 8 bytes
  static constexpr uint32_t kDefaultReportInterval = 20000;  // ms

  // "a.b.c.d:port". `tcp` is not owned and outlives the client.
  C_log_server(const std::string& address, I_tcpModule* tcp);
  ~C_log_server() override = default;
  C_log_server(const C_log_server&) = delete;
  C_log_server& operator=(const C_log_server&) = delete;

  // `record` is a runtime record followed by its entries: 206 + 8 x min(n, 10) bytes are read,
  // n being the u32 at offset 202.
  virtual void set_record(const uint8_t* record);
  // The stream's parameter text: section "log_module", key "report_interval".
  virtual void set_parameters(const std::string& text);

  const std::string& address() const { return address_; }
  // Null before the first set_record.
  const uint8_t* record() const { return record_.get(); }
  uint32_t record_length() const { return record_length_; }
  uint32_t report_interval() const;

  bool step() override { return false; }
  void i_onAccept(conn_t, socket_t, uint32_t, uint16_t, uint32_t, uint16_t) override {}
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return false; }
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  const char* state_text() override { return state_text_.c_str(); }

 protected:
  I_tcpModule* tcp_;
  std::string address_;
  timer_table timers_;
  std::string state_text_;
  std::unique_ptr<uint8_t[]> record_;
  uint32_t record_length_ = 0;
  C_config_parser config_;
};

}  // namespace livepeer
