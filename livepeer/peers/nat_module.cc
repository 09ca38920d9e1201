// The NAT module without NAT traversal: an I_tcpModule over one started C_TcpModule whose
// callbacks go to the owner unchanged, plus the direct cases of connect_peer.
#include "peers/nat_module.h"

#include <memory>
#include <new>

#include "net/tcp_module.h"

namespace livepeer {
namespace {

class C_nat_module final : public I_nat_module, private I_dataHandler {
 public:
  explicit C_nat_module(I_nat_handler* owner) : owner_(owner) {}

  bool open() {
    inner_.reset(create_tcp_module(this));
    return inner_ && inner_->start_engine(true);
  }

  conn_t listen(uint16_t port, uint32_t bind_ip) override { return inner_->listen(port, bind_ip); }
  conn_t attach_socket(socket_t s, void* ctx, int nagle) override {
    return inner_->attach_socket(s, ctx, nagle);
  }
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t bind_ip, uint16_t bind_port, void* ctx,
                    uint32_t timeout_ms) override {
    return inner_->connect_to(ip, port, bind_ip, bind_port, ctx, timeout_ms);
  }
  void close(conn_t c) override { inner_->close(c); }
  bool send(conn_t c, const void* data, uint32_t len) override { return inner_->send(c, data, len); }
  bool start_engine(bool) override { return true; }
  bool poll() override { return inner_->poll(); }

  bool init(const peer_id& own, uint32_t public_ip, uint32_t local_ip, const nat_servers& servers,
            bool behind_nat) override {
    own_record_ = peer_record{};
    own_record_.public_ip = public_ip;
    own_record_.local_ip = local_ip;
    set_addresses(own, servers, behind_nat);
    own_record_.nat_type = behind_nat ? 'U' : 'R';
    return true;
  }

  bool set_addresses(const peer_id& own, const nat_servers& servers, bool behind_nat) override {
    own_id_ = own;
    servers_ = servers;
    behind_nat_ = behind_nat;
    own_record_.id = own;
    own_record_.broker_ip = servers.broker_ip;
    own_record_.broker_port = servers.broker_port;
    return true;
  }

  conn_t connect_peer(const peer_record& peer, void* ctx, uint32_t timeout_ms) override {
    uint32_t ip;
    uint16_t port;
    if (!direct_address(peer, own_id_.ip, &ip, &port)) return 0;  // needs the broker
    return inner_->connect_to(ip, port, 0, 0, ctx, timeout_ms);
  }
  uint64_t queued_bytes(conn_t c) const override { return inner_->queued_bytes(c); }

 private:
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
  peer_id own_id_;
  nat_servers servers_;
  peer_record own_record_;
  bool behind_nat_ = false;
  std::unique_ptr<C_TcpModule> inner_;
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

I_nat_module* create_nat_module(I_nat_handler* owner) {
  std::unique_ptr<C_nat_module> m(new (std::nothrow) C_nat_module(owner));
  if (!m || !m->open()) return nullptr;
  return m.release();
}

}  // namespace livepeer
