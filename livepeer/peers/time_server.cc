/*
 * Polls the stream's time server over the shared request path. step decides whether a request is
 * due and starts it. request_url picks "get_parameter" or "query" from need_params_. on_answer
 * stores the status, passes the body to the handler and switches between the two modes.
 * last_status_, last_answer_tick_ and poll_interval_ carry the timing from one step to the next.
 */
#include "peers/time_server.h"

#include <vector>

#include "net/net_helpers.h"
#include "platform/clock.h"

namespace livepeer {

C_time_server::C_time_server(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                             I_time_data_handler* handler)
    : C_server_client("time_svr", kConnTimeServer, tcp),
      ids_(ids),
      ip_(ip),
      port_(port),
      handler_(handler),
      last_answer_tick_(platform::GetTickCount() - kDefaultInterval) {}

// Adds to access_interval_, not to poll_interval_, so repeated slow-downs do not pile up.
void C_time_server::poll_slowdown() { poll_interval_ = access_interval_ + kSlowdown; }

bool C_time_server::step() {
  const uint32_t now = platform::GetTickCount();
  expire_answer(now);
  if (in_flight() || paused(now)) return false;
  const uint32_t since = now - last_answer_tick_;
  // since counts from the last 200 query answer. Example: after a 200 answer with since = 5000 and
  // an interval of 20000 it waits. A non-200 status waits only until kRetryPause has passed. A
  // status of 0 (no answer yet) or a parameter request always goes ahead.
  if (last_status_ != 0 && since < poll_interval_ && !need_params_ &&
      (last_status_ == 200 || since < kRetryPause))
    return false;
  start_request(ip_, port_, dotted_quad_text(ip_) + ":" + std::to_string(port_));
  return false;
}

std::string C_time_server::request_url(const request_context& request) {
  return "http://" + dotted_quad_text(request.ip) + ":" + std::to_string(request.port) +
         "/find?cmd=" + (need_params_ ? "get_parameter" : "query") +
         "&stream_id=" + ids_.stream_id + "&program_id=" + ids_.program_id;
}

void C_time_server::on_answer(request_context& request) {
  http_response& r = request.response;
  last_status_ = r.status();
  if (last_status_ != 200) return;

  // The whole body and its terminator, never less than 8192 bytes.
  const int64_t content = r.content_length();
  // Example: a content length of 20000 gives 20001 bytes, and one of 100 gives 8192. read_body
  // gets size - 1 bytes at most, so body[got] always has room for the terminator.
  const size_t size = content + 1 > int64_t(kMinBodyBuffer) ? size_t(content + 1) : kMinBodyBuffer;
  std::vector<char> body(size);
  int64_t offset = 0, remaining = 0;
  const uint32_t got = r.read_body(&offset, &remaining, body.data(), uint32_t(size - 1));
  body[got] = '\0';

  const std::string_view port_text = trim_blanks(r.header("Port"));
  // own_port is true only when a non-empty Port header parses to the local port of this request's
  // connection.
  const bool own_port = !port_text.empty() && parse_u64(port_text) == request.local_port;
  const std::string& sum = r.header("param_check_sum");
  // A missing header never counts as a change.
  const bool changed = !sum.empty() && sum != checksum_;

  if (need_params_) {
    if (changed) {
      // The stored text is replaced only when the checksum changed, yet the handler receives this
      // answer's body every time. The config is parsed from the stored text.
      param_text_ = body.data();
      checksum_ = sum;
    }
    handler_->on_parameters(body.data());
    config_.parse(uint32_t(param_text_.size()), param_text_.c_str());
    const C_config_session* section = config_.get_section("time_server");
    // The fallback is the current poll_interval_, so a slow-down carries over when the key is
    // absent. Example: 20000 + 2000 becomes an access_interval of 22000.
    const int32_t interval =
        section ? section->get_int("access_interval", int32_t(poll_interval_)) : int32_t(poll_interval_);
    poll_interval_ = access_interval_ = uint32_t(interval);
    need_params_ = false;
  } else {
    handler_->on_time_answer(body.data(), got, own_port);
    last_answer_tick_ = platform::GetTickCount();
    // A changed checksum in a query answer makes the next request a get_parameter.
    need_params_ = changed;
  }
}

}  // namespace livepeer
