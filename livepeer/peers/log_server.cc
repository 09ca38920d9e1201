/*
 * Holds a copy of the newest runtime record and, from step, starts one GET per report interval
 * whose URL carries that record as upper-case hexadecimal. set_record and set_parameters only
 * change the copy and the interval timer; step decides when to send, and request_url builds the
 * text when the shared request path asks for it.
 */
#include "peers/log_server.h"

#include <cstring>
#include <new>

#include "net/runtime_info.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "shared/coding.h"

namespace livepeer {

C_log_server::C_log_server(const std::string& address, I_tcpModule* tcp)
    : C_server_client("log_svr", kConnLogServer, tcp), address_(address) {
  // The first report falls due one default interval after construction.
  timers_.set("update", platform::GetTickCount(), kDefaultReportInterval);
}

void C_log_server::set_record(const uint8_t* record) {
  if (!record) return;
  if (!record_) {
    // Allocated once at full size; if allocation fails, record_ stays null and step never reports.
    record_.reset(new (std::nothrow) uint8_t[kRecordBufferSize]);
    if (!record_) return;
  }
  const uint32_t n = orvo::DecodeFixed32LE(record + runtime_info::kPlayStopTimes);
  // Entries are clamped to ten so the copy fits: n = 3 gives 206 + 24 = 230 bytes, n = 25 gives
  // 206 + 80 = 286, the whole buffer.
  const uint32_t entries = n < 10 ? n : 10;
  record_length_ = uint32_t(runtime_info::kSize) + 8 * entries;
  std::memcpy(record_.get(), record, record_length_);
}

void C_log_server::set_parameters(const std::string& text) {
  config_.parse(uint32_t(text.size()), text.c_str());
  const C_config_session* s = config_.get_section("log_module");
  const uint32_t now = platform::GetTickCount();
  // The current interval is the key's fallback, so a missing key keeps it and a missing section
  // changes nothing.
  const uint32_t current = timers_.get("update", now).interval;
  if (s) timers_.set_interval("update", uint32_t(s->get_int("report_interval", int32_t(current))), now);
}

uint32_t C_log_server::report_interval() const {
  const timer_table::entry* e = timers_.find("update");
  return e ? e->interval : kDefaultReportInterval;
}

bool C_log_server::step() {
  const uint32_t now = platform::GetTickCount();
  expire_answer(now);
  // The pause comes before the due check, so a pause does not use up a report that falls due.
  if (!record_ || paused(now) || !timers_.due("update", now)) return false;
  // A report that falls due while one is in flight is not sent.
  if (in_flight()) return false;
  uint32_t ip = 0;
  uint16_t port = kDefaultPort;
  // An unparsable address leaves ip 0, and the request still starts.
  if (!parse_ip_port(address_, kDefaultPort, ip, port)) ip = 0;
  start_request(ip, port, address_);
  return false;
}

std::string C_log_server::request_url(const request_context& request) {
  // Room for 286 bytes at two hex digits each, plus the terminator.
  char hex[2 * kRecordBufferSize + 1];
  to_hex_upper(record_length_, hex, record_.get(), sizeof hex);
  return "http://" + dotted_quad_text(request.ip) + ":" + std::to_string(request.port) +
         "/log?cmd=runtime_log&log_data=" + hex;
}

}  // namespace livepeer
