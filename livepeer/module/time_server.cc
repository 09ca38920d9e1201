/*
 * Polls one time server over HTTP with at most one request in flight. step decides when to open a
 * connection. The TCP module then reports back through i_onConnect, which attaches the socket and
 * sends the query, through i_onData, which gathers the answer until finish_answer hands it to the
 * handler, and through i_onBreak. Each callback first checks that its context is the current
 * request_, so late calls for a released request are ignored. A changed parameter checksum in a
 * query answer makes the next poll fetch parameters, whose access_interval sets the poll interval.
 */
#include "module/time_server.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "net/http_request.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {

C_time_server::C_time_server(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                             I_time_data_handler* handler)
    : ids_(ids),
      ip_(ip),
      port_(port),
      tcp_(tcp),
      handler_(handler),
      last_answer_tick_(platform::GetTickCount() - kDefaultInterval) {}

C_time_server::~C_time_server() {
  if (request_ && request_->conn && tcp_) tcp_->close(request_->conn);
}

std::string C_time_server::address_text() const { return dotted_quad_text(ip_); }

void C_time_server::poll_slowdown() { poll_interval_ = access_interval_ + kSlowdown; }

bool C_time_server::step() {
  const uint32_t now = platform::GetTickCount();
  if (request_) {
    // Only a sent request (state 2) is timed here; the connect is bounded by the kConnectTimeout
    // passed to connect_to.
    if (request_->state == 2 && uint32_t(now - request_->sent_tick) >= kAnswerTimeout) {
      platform::out_printf("time_svr %s:%d answer time out\n", address_text().c_str(), port_);
      release(true);
    }
    return false;
  }
  if (retry_pause_ && uint32_t(now - failed_tick_) < kRetryPause) return false;
  const uint32_t since = now - last_answer_tick_;
  // Waits only while an answer status exists, the poll interval has not passed and no parameters
  // are needed; after a non-200 status it waits at most kRetryPause instead of the full interval.
  if (last_status_ != 0 && since < poll_interval_ && !need_params_ &&
      (last_status_ == 200 || since < kRetryPause))
    return false;
  start_request(now);
  return false;
}

void C_time_server::start_request(uint32_t now) {
  auto req = std::make_unique<time_request>();
  req->ip = ip_;
  req->port = port_;
  const conn_t pending =
      tcp_ ? tcp_->connect_to(ip_, port_, 0, 0, as_void(req.get()), kConnectTimeout) : 0;
  // An immediate failure leaves request_ empty and pauses retries as a connect timeout would.
  if (!pending) {
    char text[96];
    snprintf(text, sizeof text, "e2, time_svr %s:%d connect time out\n", address_text().c_str(),
             port_);
    state_text_ = text;
    retry_pause_ = true;
    failed_tick_ = now;
    return;
  }
  req->conn = pending;
  request_ = std::move(req);
}

void C_time_server::release(bool failed) {
  if (request_) {
    if (request_->conn && tcp_) tcp_->close(request_->conn);
    request_.reset();
  }
  // A success clears any pause, so the next poll waits only on the interval.
  retry_pause_ = failed;
  if (failed) failed_tick_ = platform::GetTickCount();
}

void C_time_server::i_onConnect(socket_t s, conn_t pending, void* ctx) {
  time_request* req = request_.get();
  if (!req || as_ctx(ctx) != req) {
    // Not ours (any more): nothing waits for this socket.
    if (s >= 0) ::close(s);
    return;
  }
  // The pending handle is closed once the outcome is known; zeroing conn keeps release from
  // closing it again.
  tcp_->close(pending);
  req->conn = 0;
  char text[96];
  if (s < 0) {
    snprintf(text, sizeof text, "e2, time_svr %s:%d connect time out\n", address_text().c_str(),
             port_);
    state_text_ = text;
    release(true);
    return;
  }
  set_keepalive(s);
  uint32_t ip;
  uint16_t port;
  // The local port is later compared with the answer's Port header.
  if (local_address(s, ip, port)) {
    local_ip_ = ip;
    req->local_ip = ip;
    req->local_port = port;
  }
  const conn_t c = tcp_->attach_socket(s, as_void(req), 0);
  if (!c) {
    ::close(s);
    snprintf(text, sizeof text, "e1, time_svr %s:%d connect breaked\n", address_text().c_str(),
             port_);
    state_text_ = text;
    release(true);
    return;
  }
  req->conn = c;
  send_request();
}

void C_time_server::send_request() {
  time_request* req = request_.get();
  char url[kRequestBufferSize];
  const int n = snprintf(url, sizeof url, "http://%s:%d/find?cmd=%s&stream_id=%s&program_id=%s",
                         address_text().c_str(), port_, need_params_ ? "get_parameter" : "query",
                         ids_.stream_id.c_str(), ids_.program_id.c_str());
  char buffer[kRequestBufferSize];
  uint32_t len = 0;
  // Ids long enough to overflow the buffer give no request at all, never a cut one.
  if (n > 0 && size_t(n) < sizeof url) {
    http_request request(url);
    len = request.build(buffer, sizeof buffer, 0, 0);
  }
  char text[96];
  // An empty build, from overlong ids, fails like a refused send.
  if (len != 0 && tcp_->send(req->conn, buffer, len)) {
    snprintf(text, sizeof text, "f, time_svr shaking %s:%d \n", address_text().c_str(), port_);
    state_text_ = text;
    req->state = 2;
    req->sent_tick = platform::GetTickCount();
    return;
  }
  snprintf(text, sizeof text, "e1, time_svr %s:%d connect breaked\n", address_text().c_str(),
           port_);
  state_text_ = text;
  release(true);
}

bool C_time_server::i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) {
  time_request* req = request_.get();
  // Data for another connection or a released request answers false; anything for the current one
  // answers true, even when it is dropped.
  if (!req || as_ctx(ctx) != req || c != req->conn) return false;
  http_response& r = req->response;
  if (!r.feed(data, len) && !r.header_complete()) {
    platform::out_printf("time_svr %s:%d answer header too long, dropped\n",
                         address_text().c_str(), port_);
    release(true);
    return true;
  }
  if (!r.header_complete()) return true;
  const std::string_view length = trim_blanks(r.header("Content-Length"));
  // Refused before any buffer is sized from the length.
  if ((!length.empty() && length[0] == '-') || r.content_length() > kMaxContentLength) {
    platform::out_printf("time_svr %s:%d answer length %.40s refused, dropped\n",
                         address_text().c_str(), port_, std::string(length).c_str());
    release(true);
    return true;
  }
  if (r.received() < r.content_length()) return true;
  finish_answer();
  return true;
}

void C_time_server::finish_answer() {
  time_request* req = request_.get();
  http_response& r = req->response;
  last_status_ = r.status();
  if (last_status_ != 200) {
    release(true);
    return;
  }

  // The whole body and its terminator, never less than 8192 bytes.
  const int64_t content = r.content_length();
  // E.g. a 20000-byte body gives 20001 bytes; read_body fills at most size - 1, which leaves room
  // for the terminator.
  const size_t size = content + 1 > int64_t(kMinBodyBuffer) ? size_t(content + 1) : kMinBodyBuffer;
  std::vector<char> body(size);
  int64_t offset = 0, remaining = 0;
  const uint32_t got = r.read_body(&offset, &remaining, body.data(), uint32_t(size - 1));
  body[got] = '\0';

  const std::string_view port_text = trim_blanks(r.header("Port"));
  // True when the Port header names the local port this connection was bound to.
  const bool own_port = !port_text.empty() && parse_u64(port_text) == req->local_port;
  const std::string& sum = r.header("param_check_sum");
  const bool changed = !sum.empty() && sum != checksum_;

  // The handler gets every parameter body, but param_text_, which the config is parsed from,
  // changes only with a new checksum. access_interval defaults to the current poll interval and
  // resets both intervals, which undoes poll_slowdown.
  if (need_params_) {
    if (changed) {
      param_text_ = body.data();
      checksum_ = sum;
    }
    handler_->on_parameters(body.data());
    config_.parse(uint32_t(param_text_.size()), param_text_.c_str());
    const C_config_session* section = config_.get_section("time_server");
    const int32_t interval =
        section ? section->get_int("access_interval", int32_t(poll_interval_)) : int32_t(poll_interval_);
    poll_interval_ = access_interval_ = uint32_t(interval);
    need_params_ = false;
  } else {
    handler_->on_time_answer(body.data(), got, own_port);
    last_answer_tick_ = platform::GetTickCount();
    // checksum_ is updated only by a parameter answer, so a new checksum makes the next step ask
    // for parameters, whatever the interval.
    need_params_ = changed;
  }
  release(false);
}

void C_time_server::i_onBreak(conn_t c, void* ctx) {
  time_request* req = request_.get();
  if (!req || as_ctx(ctx) != req || c != req->conn) {
    if (tcp_) tcp_->close(c);
    return;
  }
  platform::out_printf("time_svr %s:%d connection broken before the answer\n",
                       address_text().c_str(), port_);
  release(true);
}

}  // namespace livepeer
