#pragma once
// The download module's client of its stream's log server: it keeps the newest runtime record
// the module hands it and reports it, as hexadecimal text in the query of a GET, once per report
// interval. The answer is read and dropped. One request is in flight at most, on the shared
// request path (server_client.h); no report starts within 2000 ms of a failed one.
#include <cstdint>
#include <memory>
#include <string>

#include "net/server_client.h"
#include "net/timer_table.h"
#include "net/config_parser.h"
#include "net/interfaces.h"

namespace livepeer {

class C_log_server : public C_server_client {
 public:
  static constexpr size_t kRecordBufferSize = 286;  // the record and up to 10 entries of 8 bytes
  static constexpr uint32_t kDefaultReportInterval = 20000;  // ms
  static constexpr uint16_t kDefaultPort = 5200;

  // "a.b.c.d[:port]"; any other text reaches no server. `tcp` is not owned and outlives the
  // client.
  C_log_server(const std::string& address, I_tcpModule* tcp);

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

  // Sends the newest record when the report interval has passed; never counts as work.
  bool step() override;

 protected:
  std::string address_;
  timer_table timers_;
  std::unique_ptr<uint8_t[]> record_;
  uint32_t record_length_ = 0;
  C_config_parser config_;

 private:
  std::string request_url(const request_context& request) override;
  void on_answer(request_context&) override {}
};

}  // namespace livepeer
