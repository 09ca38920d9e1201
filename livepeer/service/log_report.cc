/*
 * C_log_report is a sink that discards every text and, when asked, keeps the process authorised in
 * the firewall while it lives. C_crash_log_report posts crash texts over a TCP engine it owns.
 * report builds the HTTP request and starts a connect, and the post waits in posts_ under the
 * pending id. i_onConnect moves it under the connection id and sends it, or connects again.
 * i_onData or i_onBreak ends it. All callbacks come from step, which polls the engine.
 */
#include "service/log_report.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "net/http_request.h"
#include "net/http_response.h"
#include "net/net_helpers.h"
#include "net/tcp_module.h"
#include "platform/clock.h"
#include "service/firewall_helper.h"
#include "shared/md5.h"

namespace livepeer {

C_log_report::C_log_report(bool authorise) {
  if (!authorise) return;
  // The helper logs into this object, whose write drops everything, so firewall messages go
  // nowhere.
  firewall_ = std::make_unique<firewall_helper>(this);
  authorise_process(*firewall_, this, firewall_->image_path());
}

C_log_report::~C_log_report() {
  if (!firewall_ || firewall_->image_path().empty()) return;
  try {
    // Withdraws the authorisation made at construction; any exception is swallowed because it must
    // not leave the destructor.
    firewall_->remove_app(firewall_->image_path());
  } catch (...) {
    // The service stops whatever the firewall says.
  }
}

struct C_crash_log_report::post {
  uint32_t ip = 0;
  uint16_t port = 0;
  uint32_t start = 0;
  int32_t retries = 0;
  http_response response;
  std::string request;
  conn_t conn = 0;
};

C_crash_log_report::C_crash_log_report() {
  const char* host = getenv("ORVO_LIVE_CRASH_HOST");
  // An unset or empty variable leaves host_text_ empty, and init then answers false.
  if (host && *host) host_text_ = std::string(host) + kPortSuffix;
}

C_crash_log_report::~C_crash_log_report() {
  if (engine_)
    for (auto& entry : posts_) engine_->close(entry.first);
  posts_.clear();
  engine_.reset();
}

I_tcpModule* C_crash_log_report::create_engine() { return create_tcp_module(this); }

bool C_crash_log_report::init() {
  if (host_text_.empty() || !parse_host_port(host_text_, ip_, port_)) return false;
  engine_.reset(create_engine());
  return engine_ && engine_->start_engine(true);
}

bool C_crash_log_report::report(const char* text, uint32_t length, int32_t retries) {
  // A null text is accepted only with length 0.
  if (!engine_ || (!text && length)) return false;
  auto p = std::make_unique<post>();
  p->ip = ip_;
  p->port = port_;
  p->start = platform::GetTickCount();
  p->retries = retries;
  http_post request(host_text_);
  request.set_header("file_flag", orvo::md5_hex_upper(text, length));
  // Example: host text "a.b:5255" (8 bytes) and a 500-byte body give a 2508-byte buffer. If
  // build_post answers 0, the post is dropped.
  std::string buffer(host_text_.size() + length + kHeadRoom, '\0');
  const uint32_t n = request.build_post(buffer.data(), uint32_t(buffer.size()), text, length);
  if (n == 0) return false;
  buffer.resize(n);
  p->request = std::move(buffer);
  return connect(std::move(p));
}

bool C_crash_log_report::connect(std::unique_ptr<post> p) {
  // The post itself is the connect context. posts_ owns it under the pending id until i_onConnect.
  const conn_t pending = engine_->connect_to(p->ip, p->port, 0, 0, p.get(), kConnectTimeout);
  if (!pending) return false;
  p->conn = pending;
  posts_[pending] = std::move(p);
  return true;
}

bool C_crash_log_report::step() { return engine_ ? engine_->poll() : false; }

void C_crash_log_report::i_onConnect(socket_t s, conn_t pending, void*) {
  auto it = posts_.find(pending);
  if (it == posts_.end()) {
    // A connect whose post is no longer tracked: its socket is closed and nothing is sent.
    if (s >= 0) ::close(s);
    return;
  }
  std::unique_ptr<post> p = std::move(it->second);
  posts_.erase(it);
  if (s >= 0) {
    const conn_t c = engine_->attach_socket(s, p.get(), 0);
    if (c) {
      p->conn = c;
      engine_->send(c, p->request.data(), uint32_t(p->request.size()));
      // Stored again under the connection id, because i_onData and i_onBreak look it up by that
      // id.
      posts_[c] = std::move(p);
      return;
    }
    ::close(s);
  }
  // A failed connect or attach uses up one retry. When none are left, or when the new connect
  // cannot start, p is destroyed here and the post is dropped. With retries 2 there are at most
  // three connects.
  if (p->retries > 0) {
    --p->retries;
    connect(std::move(p));
  }
}

bool C_crash_log_report::i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) {
  auto it = posts_.find(c);
  if (it == posts_.end()) {
    engine_->close(c);
    return true;
  }
  http_response& r = it->second->response;
  r.feed(data, len);
  // The post is finished only when the whole body announced by the header has arrived; earlier
  // pieces keep the connection open.
  if (r.header_complete() && r.received() == r.content_length()) {
    engine_->close(c);
    posts_.erase(it);
  }
  return true;
}

void C_crash_log_report::i_onBreak(conn_t c, void*) {
  engine_->close(c);
  // A break removes the post whether or not its answer was complete.
  posts_.erase(c);
}

C_crash_log_report* create_crash_log_report() {
  auto* r = new (std::nothrow) C_crash_log_report();
  // A report object whose init failed is deleted, and the caller gets null.
  if (r && !r->init()) {
    delete r;
    return nullptr;
  }
  return r;
}

}  // namespace livepeer
