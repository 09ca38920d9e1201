/*
 * Carries one HTTP GET at a time from connect to answer on behalf of a subclass. start_request
 * asks the TCP module for a connect tagged with a new request_context, i_onConnect attaches the
 * socket, send_request writes the request, and i_onData feeds the answer until it is complete and
 * finish_answer hands it to on_answer. Every ending, good or bad, goes through release, which
 * closes the connection, frees the request and sets or clears the retry pause. Events are matched
 * to the one request in flight by context and connection; others are closed and ignored.
 */
#include "net/server_client.h"

#include <unistd.h>

#include "net/http_request.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {

C_server_client::C_server_client(const char* name, uint32_t conn_type, I_tcpModule* tcp)
    : tcp_(tcp), name_(name), conn_type_(conn_type) {}

C_server_client::~C_server_client() {
  if (request_ && request_->conn && tcp_) tcp_->close(request_->conn);
}

void C_server_client::set_state(outcome what) {
  switch (what) {
    case outcome::sent:
      state_text_ = std::string("f, ") + name_ + " shaking " + target_ + " \n";
      break;
    case outcome::broken:
      state_text_ = std::string("e1, ") + name_ + " " + target_ + " connect breaked\n";
      break;
    case outcome::timed_out:
      state_text_ = std::string("e2, ") + name_ + " " + target_ + " connect time out\n";
      break;
  }
}

bool C_server_client::paused(uint32_t now) const {
  // The unsigned difference survives tick wrap: failed at 0xFFFFFF00 and now 0x100 gives 512 ms,
  // so the client is still paused.
  return failed_ && uint32_t(now - failed_tick_) < kRetryPause;
}

void C_server_client::expire_answer(uint32_t now) {
  // Only a sent request (state 2) expires here; the connect phase is bounded by kConnectTimeout,
  // which is handed to the engine.
  if (!request_ || request_->state != 2 || uint32_t(now - request_->sent_tick) < kAnswerTimeout)
    return;
  platform::out_printf("%s %s answer time out\n", name_, target_.c_str());
  release(true);
}

void C_server_client::start_request(uint32_t ip, uint16_t port, const std::string& target) {
  if (request_) return;
  target_ = target;
  auto req = std::make_unique<request_context>(conn_type_);
  req->ip = ip;
  req->port = port;
  // 0.0.0.0 would reach this very host on Linux: whatever listens here is no server of ours.
  const conn_t pending =
      tcp_ && ip != 0 ? tcp_->connect_to(ip, port, 0, 0, as_void(req.get()), kConnectTimeout) : 0;
  if (!pending) {
    set_state(outcome::timed_out);
    release(true);
    return;
  }
  req->conn = pending;
  request_ = std::move(req);
}

void C_server_client::release(bool failed) {
  if (request_) {
    if (request_->conn && tcp_) tcp_->close(request_->conn);
    request_.reset();
  }
  failed_ = failed;
  if (failed) failed_tick_ = platform::GetTickCount();
}

void C_server_client::i_onConnect(socket_t s, conn_t pending, void* ctx) {
  request_context* req = request_.get();
  if (!req || as_ctx(ctx) != req) {
    // Not ours (any more): nothing waits for this connect.
    if (tcp_) tcp_->close(pending);
    if (s >= 0) ::close(s);
    return;
  }
  // The pending handle is finished with either way; req->conn is cleared so that release on a
  // failing path below does not close it a second time.
  tcp_->close(pending);
  req->conn = 0;
  if (s < 0) {
    set_state(outcome::timed_out);
    release(true);
    return;
  }
  set_keepalive(s);
  uint32_t ip;
  uint16_t port;
  // When the local address cannot be read, on_connected is skipped but the request still goes out.
  if (local_address(s, ip, port)) {
    req->local_ip = ip;
    req->local_port = port;
    on_connected(*req);
  }
  const conn_t c = tcp_->attach_socket(s, as_void(req), 0);
  if (!c) {
    ::close(s);
    set_state(outcome::broken);
    release(true);
    return;
  }
  req->conn = c;
  send_request();
}

void C_server_client::send_request() {
  request_context* req = request_.get();
  const std::string url = request_url(*req);
  char buffer[kRequestBufferSize];
  uint32_t len = 0;
  // A request too long for the buffer is never sent cut.
  if (!url.empty()) {
    http_request request(url);
    // build returns 0 when the request does not fit the buffer, which then fails the same way as
    // an empty URL.
    len = request.build(buffer, sizeof buffer, 0, 0);
  }
  if (len != 0 && tcp_->send(req->conn, buffer, len)) {
    set_state(outcome::sent);
    req->state = 2;
    req->sent_tick = platform::GetTickCount();
    return;
  }
  set_state(outcome::broken);
  release(true);
}

bool C_server_client::i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) {
  request_context* req = request_.get();
  if (!req || as_ctx(ctx) != req || c != req->conn) return false;
  http_response& r = req->response;
  if (!r.feed(data, len) && !r.header_complete()) {
    platform::out_printf("%s %s answer header too long, dropped\n", name_, target_.c_str());
    release(true);
    // After release the connection is already closed, so returning true lets the shown engine stop
    // reading without raising a break.
    return true;
  }
  if (!r.header_complete()) return true;
  const std::string_view length = trim_blanks(r.header("Content-Length"));
  // A negative length is caught by its text alone; the limit admits 1048576 bytes and refuses
  // 1048577.
  if ((!length.empty() && length[0] == '-') || r.content_length() > kMaxContentLength) {
    platform::out_printf("%s %s answer length %.40s refused, dropped\n", name_, target_.c_str(),
                         std::string(length).c_str());
    release(true);
    return true;
  }
  if (r.received() < r.content_length()) return true;
  finish_answer();
  return true;
}

void C_server_client::finish_answer() {
  // The status is read before on_answer, which gets the response by non-const reference.
  const bool ok = request_->response.status() == 200;
  on_answer(*request_);
  release(!ok);
}

void C_server_client::i_onBreak(conn_t c, void* ctx) {
  request_context* req = request_.get();
  if (!req || as_ctx(ctx) != req || c != req->conn) {
    if (tcp_) tcp_->close(c);
    return;
  }
  platform::out_printf("%s %s connection broken before the answer\n", name_, target_.c_str());
  release(true);
}

}  // namespace livepeer
