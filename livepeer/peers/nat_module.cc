// The NAT module: the owner's engine underneath, the direct ways to a peer, the NAT type test and
// the broker connector for the peers only a broker can reach.
#include "peers/nat_module.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <set>

#include "net/net_helpers.h"
#include "peers/nat_connector.h"
#include "peers/nat_test.h"
#include "platform/clock.h"

namespace livepeer {
namespace {

// Sits between the owner and two engines. The inner engine carries the owner's own connections and
// reports to this object's private callbacks, which pass everything on unchanged. The broker
// connector reports through on_nat_socket.
class C_nat_module final : public I_nat_module, private I_dataHandler, private I_nat_connect_handler {
 public:
  // connector_ is built from parts_ after parts_ has taken the moved value. That works only
  // because parts_ is declared before connector_. The test and the inner engine are made later, by
  // open().
  C_nat_module(I_nat_handler* owner, nat_module_parts parts)
      : owner_(owner),
        parts_(std::move(parts)),
        connector_(nat_connector_parts{parts_.connector, parts_.udp_first, parts_.udp_last}) {}

  // Members are destroyed in reverse declaration order, so inner_ and connector_ would go before
  // test_. Resetting test_ here makes the test go first.
  ~C_nat_module() override {
    // The connector and the test close their own connections; the owner closes its own.
    test_.reset();
  }

  // Both factories fall back to the real parts. A null from either means allocation failed. On
  // false, create_nat_module deletes the module.
  bool open() {
    test_ = parts_.test ? parts_.test() : std::unique_ptr<I_nat_test>(new (std::nothrow) C_nat_test());
    inner_ = parts_.inner ? parts_.inner(this)
                          : std::unique_ptr<I_tcpModule>(create_tcp_module(this));
    return test_ && inner_ && inner_->start_engine(true);
  }

  conn_t listen(uint16_t port, uint32_t bind_ip) override { return inner_->listen(port, bind_ip); }
  conn_t attach_socket(socket_t s, void* ctx, int nagle) override {
    return inner_->attach_socket(s, ctx, nagle);
  }
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t bind_ip, uint16_t bind_port, void* ctx,
                    uint32_t timeout_ms) override {
    return inner_->connect_to(ip, port, bind_ip, bind_port, ctx, timeout_ms);
  }
  // A handle found in pending_ is a broker connect that has not resolved yet. It belongs to the
  // connector, not the inner engine, so it is cancelled there and never reaches inner_->close.
  void close(conn_t c) override {
    if (pending_.erase(c)) {
      connector_.cancel(c);
      return;
    }
    inner_->close(c);
  }
  bool send(conn_t c, const void* data, uint32_t len) override { return inner_->send(c, data, len); }
  // Does nothing, because open() already started the inner engine.
  bool start_engine(bool) override { return true; }

  // Each operand order makes sure every engine is polled on every pass, even after earlier work.
  // In `x() || work` the call runs first, so short-circuiting never skips it.
  bool poll() override {
    bool work = test_->step();
    // Runs once, on the first pass after the test finishes. The letter replaces the provisional
    // nat_type, and the connector is re-initialised so its registration carries the tested type.
    if (!test_done_ && test_->finished()) {
      const char letter = test_->letter();
      own_record_.nat_type = uint8_t(letter);
      owner_->on_nat_type(letter);
      // The broker of init: later addresses do not move the registration.
      connector_.init(own_record_, own_record_.broker_ip, own_record_.broker_port,
                      own_record_.local_ip != own_record_.public_ip, this);
      test_done_ = true;
    }
    if (connector_.has_engine()) {
      connector_.check(platform::GetTickCount());
      connector_.read_udp();
      work = connector_.poll_engine() || work;
    }
    return inner_->poll() || work;
  }

  // set_addresses runs first so the test is pointed at the NAT-test server before the connector
  // registers.
  bool init(const peer_id& own, uint32_t public_ip, uint32_t local_ip, const nat_servers& servers,
            bool behind_nat) override {
    set_addresses(own, servers, behind_nat);
    own_record_ = peer_record{};
    own_record_.id = own;
    own_record_.public_ip = public_ip;
    own_record_.local_ip = local_ip;
    own_record_.broker_ip = servers.broker_ip;
    own_record_.broker_port = servers.broker_port;
    own_record_.nat_type = behind_nat ? 'U' : 'R';
    connector_.init(own_record_, servers.broker_ip, servers.broker_port, behind_nat, this);
    return true;
  }

  // Touches neither own_record_ nor the connector. Only the test's server follows a change made
  // here.
  bool set_addresses(const peer_id& own, const nat_servers& servers, bool behind_nat) override {
    own_id_ = own;
    servers_ = servers;
    behind_nat_ = behind_nat;
    test_->set_server(servers.dts_ip, servers.dts_port);
    return true;
  }

  // A direct route uses the inner engine with no bind address. Otherwise a broker connect is
  // refused until the NAT test has finished. An accepted broker task goes into pending_ so that
  // close() and on_nat_socket can recognise its handle.
  conn_t connect_peer(const peer_record& peer, void* ctx, uint32_t timeout_ms) override {
    uint32_t ip;
    uint16_t port;
    if (direct_address(peer, own_id_.ip, &ip, &port))
      return inner_->connect_to(ip, port, 0, 0, ctx, timeout_ms);
    if (!test_done_) return 0;
    const conn_t task = connector_.connect(peer, ctx, timeout_ms);
    if (task) pending_.insert(task);
    return task;
  }
  uint64_t queued_bytes(conn_t c) const override { return inner_->queued_bytes(c); }

 private:
  // With a pending handle, a broker connect has resolved, and it reaches the owner as a connect
  // with the same handle and ctx. Without one, the connector obtained an inbound socket, which
  // reaches the owner as an accept from listener 0. Its addresses are read from the socket, and
  // the socket is closed if they cannot be read.
  void on_nat_socket(socket_t s, conn_t pending, void* ctx) override {
    if (pending) {
      pending_.erase(pending);
      owner_->i_onConnect(s, pending, ctx);
      return;
    }
    if (s < 0) return;
    uint32_t lip, rip;
    uint16_t lport, rport;
    if (!local_address(s, lip, lport) || !peer_address(s, rip, rport)) {
      ::close(s);
      return;
    }
    owner_->i_onAccept(0, s, rip, rport, lip, lport);
  }

  void i_onAccept(conn_t listener, socket_t s, uint32_t rip, uint16_t rport, uint32_t lip,
                  uint16_t lport) override {
    owner_->i_onAccept(listener, s, rip, rport, lip, lport);
  }
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override {
    owner_->i_onConnect(s, pending, ctx);
  }
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override {
    return owner_->i_onData(c, data, len, ctx);
  }
  void i_onBreak(conn_t c, void* ctx) override { owner_->i_onBreak(c, ctx); }
  void i_onSent(conn_t c, void* ctx) override { owner_->i_onSent(c, ctx); }
  void i_onLoop() override { owner_->i_onLoop(); }

  I_nat_handler* const owner_;
  nat_module_parts parts_;
  peer_id own_id_;
  nat_servers servers_;
  peer_record own_record_;
  std::unique_ptr<I_nat_test> test_;
  C_nat_connector connector_;
  // Handles returned by connector_.connect that have neither resolved nor been closed.
  std::set<conn_t> pending_;
  bool test_done_ = false;
  bool behind_nat_ = false;
  std::unique_ptr<I_tcpModule> inner_;
};

}  // namespace

bool direct_address(const peer_record& peer, uint32_t own_public_ip, uint32_t* ip, uint16_t* port) {
  *port = peer.id.port;
  if (peer.public_ip == peer.local_ip) {
    *ip = peer.public_ip;  // not behind NAT
  } else if (peer.public_ip == own_public_ip) {
    *ip = peer.local_ip;  // the same network
  } else if (peer.upnp_state == 'P') {
    *ip = peer.public_ip;
    *port = peer.upnp_port;
  } else {
    return false;
  }
  return true;
}

I_nat_module* create_nat_module(I_nat_handler* owner) { return create_nat_module(owner, {}); }

// The unique_ptr deletes the module when open() fails, so the caller gets either a working module
// or nullptr.
I_nat_module* create_nat_module(I_nat_handler* owner, nat_module_parts parts) {
  std::unique_ptr<C_nat_module> m(new (std::nothrow) C_nat_module(owner, std::move(parts)));
  if (!m || !m->open()) return nullptr;
  return m.release();
}

}  // namespace livepeer
