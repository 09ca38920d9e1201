#include "peers/log_server.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/clock.h"
#include "module/runtime_info.h"
#include "shared/coding.h"

namespace livepeer {

C_log_server::C_log_server(const std::string& address, I_tcpModule* tcp)
    : tcp_(tcp), address_(address) {
  timers_.set("update", platform::GetTickCount(), kDefaultReportInterval);
}

void C_log_server::set_record(const uint8_t* record) {
  if (!record) return;
  if (!record_) {
    record_.reset(new (std::nothrow) uint8_t[kRecordBufferSize]);
    if (!record_) return;
  }
  const uint32_t n = orvo::DecodeFixed32LE(record + runtime_info::kPlayStopTimes);
  const uint32_t entries = n < 10 ? n : 10;
  record_length_ = uint32_t(runtime_info::kSize) + 8 * entries;
  std::memcpy(record_.get(), record, record_length_);
}

void C_log_server::set_parameters(const std::string& text) {
  config_.parse(uint32_t(text.size()), text.c_str());
  const C_config_session* s = config_.get_section("log_module");
  const uint32_t now = platform::GetTickCount();
  const uint32_t current = timers_.get("update", now).interval;
  if (s) timers_.set_interval("update", uint32_t(s->get_int("report_interval", int32_t(current))), now);
}

uint32_t C_log_server::report_interval() const {
  const timer_table::entry* e = timers_.find("update");
  return e ? e->interval : kDefaultReportInterval;
}

void C_log_server::i_onConnect(socket_t s, conn_t pending, void*) {
  if (tcp_) tcp_->close(pending);
  if (s >= 0) ::close(s);
}

void C_log_server::i_onBreak(conn_t c, void*) {
  if (tcp_) tcp_->close(c);
}

}  // namespace livepeer
