// Holds the RTMP port and the list of streams until the RTMP server takes over: players are
// closed as soon as they connect, and no stream ever plays out.
#include "amf_service.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <set>

#include "tcp_module.h"

namespace livepeer {
namespace {

class C_amf_local_service final : public I_amf_service, private I_dataHandler {
 public:
  C_amf_local_service() : engine_(create_tcp_module(this)) {
    if (engine_ && !engine_->start_engine(true)) engine_.reset();
  }
  ~C_amf_local_service() override {
    if (engine_ && listener_) engine_->close(listener_);
  }

  bool step() override { return engine_ ? engine_->poll() : false; }

  uint16_t listen_from(uint16_t port) override {
    if (!engine_) return 0;
    if (listener_) {
      engine_->close(listener_);
      listener_ = 0;
    }
    // One cycle of the 16-bit port space at most; port 0 would mean "any port".
    for (uint32_t tried = 0; tried < 65536; ++tried, ++port) {
      if (port == 0) continue;
      listener_ = engine_->listen(port, INADDR_LOOPBACK);
      if (listener_) return port;
    }
    return 0;
  }

  void add_stream(const stream_ids& ids) override { streams_.insert(ids); }
  void remove_stream(const stream_ids& ids) override { streams_.erase(ids); }
  int idle_ms(const stream_ids& ids) override { return streams_.count(ids) ? 0 : -1; }

  void on_segment(const segment_feed&) override {}
  int stream_stat(const stream_ids&) override { return 0; }
  void apply_config(const stream_ids&, const std::string&) override {}

 private:
  void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override { ::close(s); }
  void i_onConnect(socket_t s, conn_t, void*) override {
    if (s >= 0) ::close(s);
  }
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return false; }
  void i_onBreak(conn_t c, void*) override { engine_->close(c); }
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}

  std::unique_ptr<C_TcpModule> engine_;
  conn_t listener_ = 0;
  std::set<stream_ids> streams_;
};

}  // namespace

I_amf_service* create_amf_service() { return new (std::nothrow) C_amf_local_service(); }

}  // namespace livepeer
