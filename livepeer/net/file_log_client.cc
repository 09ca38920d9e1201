/*
 * Drives a single report upload on its own TCP engine. The constructor builds the whole POST once;
 * step starts a connect while idle and the retry pause allows it; i_onConnect sends the request;
 * i_onData reads the answer until it is whole or cannot be parsed. state_ goes "", "connecting",
 * "sending", "finished", and any failure before the send sets it back to "" so that a later step
 * tries again.
 */
#include "net/file_log_client.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "net/http_request.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {

C_file_log_client::C_file_log_client(const std::string& target, const std::string& log_parameter,
                                     const void* body, uint32_t length, tcp_module_factory tcp)
    : log_parameter_(log_parameter), target_(target), make_tcp_(std::move(tcp)) {
  http_post post(target);
  post.set_header("file_flag", md5_hex(body, length));
  if (!log_parameter.empty()) post.set_header("log_parameter", log_parameter);
  // When the header and body do not fit in this room, build_post returns 0 and the upload ends at
  // once as "finished".
  std::vector<char> buffer(target.size() + size_t(length) + kRequestRoom);
  const uint32_t n = post.build_post(buffer.data(), uint32_t(buffer.size()), body, length);
  request_.assign(buffer.data(), n);
  if (request_.empty()) {
    platform::out_printf("report to %.64s not sent: no request\n", target.c_str());
    state_ = "finished";
    return;
  }
  tcp_ = make_tcp_module(make_tcp_, this);
  // Without an engine step returns false on every pass and state_ stays "".
  if (tcp_) tcp_->start_engine(true);
}

C_file_log_client::~C_file_log_client() {
  if (tcp_) {
    if (pending_) tcp_->close(pending_);
    if (conn_) tcp_->close(conn_);
  }
}

bool C_file_log_client::step() {
  if (!tcp_) return false;
  const uint32_t now = platform::GetTickCount();
  if (state_.empty() && !pause_.waiting(now)) {
    uint32_t ip;
    uint16_t port;
    // A target that does not parse leaves pending_ at 0, and this counts as a failed attempt.
    if (parse_host_port(target_, ip, port))
      pending_ = tcp_->connect_to(ip, port, 0, 0, nullptr, kConnectTimeout);
    if (pending_)
      state_ = "connecting";
    else
      fail(now);
  }
  return tcp_->poll();
}

void C_file_log_client::fail(uint32_t now) {
  state_.clear();
  pause_.failed(now);
}

void C_file_log_client::finish() {
  if (conn_) tcp_->close(conn_);
  conn_ = 0;
  state_ = "finished";
}

void C_file_log_client::i_onConnect(socket_t s, conn_t pending, void*) {
  // A late or unexpected connect still hands over a socket that nothing else holds, so it is
  // closed here.
  if (pending != pending_ || state_ != "connecting") {
    if (s >= 0) ::close(s);
    return;
  }
  pending_ = 0;
  const uint32_t now = platform::GetTickCount();
  if (s < 0) {
    fail(now);
    return;
  }
  conn_ = tcp_->attach_socket(s, nullptr, 1);
  if (!conn_) {
    ::close(s);
    fail(now);
    return;
  }
  if (!tcp_->send(conn_, request_.data(), uint32_t(request_.size()))) {
    tcp_->close(conn_);
    conn_ = 0;
    fail(now);
    return;
  }
  // Only a request handed to the engine counts as a success for the pause.
  pause_.succeeded();
  state_ = "sending";
}

bool C_file_log_client::i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) {
  if (c != conn_) return false;
  const bool taken = response_.feed(data, len);
  // The answer's body is never read: drop it as it comes so that nothing piles up.
  uint8_t scratch[4096];
  int64_t offset, remaining;
  // Reads the body into scratch until nothing is left, throwing it away.
  while (response_.read_body(&offset, &remaining, scratch, sizeof scratch) > 0) {
  }
  const bool complete =
      response_.header_complete() && response_.received() == response_.content_length();
  // Ends when Content-Length bytes have come, or when feed refused data before the header ended.
  if (complete || (!taken && !response_.header_complete())) {
    finish();
    return false;
  }
  return true;
}

void C_file_log_client::i_onBreak(conn_t c, void*) {
  if (c != conn_) return;
  // After the send a break ends the upload as "finished", with or without an answer, so no retry
  // follows.
  finish();
}

}  // namespace livepeer
