/*
 * Provides the default I_livepeer: a registry that keeps no streams and only holds the RTMP port.
 * start_amf creates a TCP engine on first use, with this object as its handler, then binds the
 * first free loopback port from the given one on; step polls that engine. Accepted player sockets
 * are closed at once, and create, destroy, query_state, query_parameters and set_rules report 0,
 * false or null. make_livepeer builds this class unless a factory was set.
 */
#include "livepeer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "interfaces.h"
#include "tcp_module.h"

namespace livepeer {
namespace {

// While empty, make_livepeer falls back to create_livepeer.
std::function<I_livepeer*()> g_factory;

// Holds the RTMP port until the registry and the RTMP service take over; accepted players are
// closed at once.
class C_livepeer final : public I_livepeer, private I_dataHandler {
 public:
  ~C_livepeer() override {
    if (engine_ && listener_) engine_->close(listener_);
  }

  uint16_t start_amf(uint16_t port) override {
    // The engine is created once and reused by later calls.
    if (!engine_) {
      engine_.reset(create_tcp_module(this));
      if (!engine_ || !engine_->start_engine(true)) {
        engine_.reset();
        return 0;
      }
    }
    // One full cycle of the 16-bit port space at most; port 0 would mean "any port".
    for (uint32_t tried = 0; tried < 65536; ++tried, ++port) {
      if (port == 0) continue;
      // Starting at 65535, the loop tries 65535, wraps to 0, which is skipped, then tries 1, 2 and
      // onward.
      listener_ = engine_->listen(port, INADDR_LOOPBACK);
      if (listener_) return port;
    }
    return 0;
  }
  uint32_t create(const create_params&) override { return 0; }
  uint32_t destroy(uint32_t) override { return 0; }
  bool query_state(const stream_ids&, runtime_output&) override { return false; }
  bool query_parameters(const stream_ids&, char*, uint32_t) override { return false; }
  bool step() override { return engine_ ? engine_->poll() : false; }
  I_config_session* set_rules(I_config_session*) override { return nullptr; }

 private:
  void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override { ::close(s); }
  void i_onConnect(socket_t s, conn_t, void*) override {
    if (s >= 0) ::close(s);
  }
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return true; }
  void i_onBreak(conn_t c, void*) override { engine_->close(c); }
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}

  std::unique_ptr<C_TcpModule> engine_;
  conn_t listener_ = 0;
};

}  // namespace

I_livepeer* create_livepeer() { return new C_livepeer(); }

void set_livepeer_factory(std::function<I_livepeer*()> factory) { g_factory = std::move(factory); }

I_livepeer* make_livepeer() { return g_factory ? g_factory() : create_livepeer(); }

}  // namespace livepeer
