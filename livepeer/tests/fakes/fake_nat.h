#pragma once
// An engine that opens nothing: it records what its owner asks for and hands out connection
// ids. Attached sockets are owned and closed by it, as a real engine would. Serves as the plain
// TCP engine of a server client and as the NAT module of a download module.
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "peers/nat_module.h"

namespace livepeer::fakes {

class FakeNat : public I_nat_module {
 public:
  struct connect_call {
    uint32_t ip;
    uint16_t port;
    void* ctx;
    uint32_t timeout;
    conn_t id;
  };
  struct init_call {
    peer_id own;
    uint32_t public_ip;
    uint32_t local_ip;
    nat_servers servers;
    bool behind_nat;
  };

  ~FakeNat() override {
    if (events) events->push_back("~nat");
    if (open_at_end) *open_at_end = open;
    for (const auto& [c, s] : sockets_) ::close(s);
  }

  conn_t listen(uint16_t port, uint32_t) override {
    listens.push_back(port);
    if (refused_ports.count(port)) return 0;
    const conn_t c = new_id();
    open.insert(c);
    listeners[c] = port;
    return c;
  }
  conn_t attach_socket(socket_t s, void* ctx, int) override {
    if (refuse_attach || s < 0) return 0;
    const conn_t c = new_id();
    open.insert(c);
    sockets_[c] = s;
    contexts[c] = ctx;
    attached.push_back(c);
    return c;
  }
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t, uint16_t, void* ctx,
                    uint32_t timeout) override {
    if (refuse_connect) return 0;
    const conn_t c = new_id();
    open.insert(c);
    connects.push_back({ip, port, ctx, timeout, c});
    return c;
  }
  void close(conn_t c) override {
    closes.push_back(c);
    if (events) events->push_back("nat.close " + std::string(listeners.count(c) ? "listener" : "conn"));
    open.erase(c);
    auto s = sockets_.find(c);
    if (s != sockets_.end()) {
      ::close(s->second);
      sockets_.erase(s);
    }
  }
  bool send(conn_t c, const void* data, uint32_t len) override {
    if (refuse_send || !open.count(c)) return false;
    sent[c].append(static_cast<const char*>(data), len);
    return true;
  }
  bool start_engine(bool) override { return true; }
  bool poll() override {
    ++polls;
    if (events) events->push_back("nat.poll");
    return poll_result;
  }
  bool init(const peer_id& own, uint32_t public_ip, uint32_t local_ip, const nat_servers& servers,
            bool behind_nat) override {
    inits.push_back({own, public_ip, local_ip, servers, behind_nat});
    own_public = public_ip;
    return true;
  }
  bool set_addresses(const peer_id&, const nat_servers&, bool) override { return true; }
  // Reaches a peer at its direct address when `reach_peers` is set (through connect_to), else
  // none.
  conn_t connect_peer(const peer_record& peer, void* ctx, uint32_t timeout) override {
    peers_asked.push_back(peer);
    uint32_t ip;
    uint16_t port;
    if (!reach_peers || !direct_address(peer, own_public, &ip, &port)) return 0;
    return connect_to(ip, port, 0, 0, ctx, timeout);
  }
  uint64_t queued_bytes(conn_t c) const override {
    auto it = queued.find(c);
    return it == queued.end() ? 0 : it->second;
  }

  const connect_call* last_connect() const { return connects.empty() ? nullptr : &connects.back(); }

  std::vector<uint16_t> listens;
  std::set<uint16_t> refused_ports;
  std::map<conn_t, uint16_t> listeners;
  std::vector<connect_call> connects;
  std::map<conn_t, void*> contexts;
  std::vector<conn_t> attached;
  std::map<conn_t, std::string> sent;
  std::vector<conn_t> closes;
  std::set<conn_t> open;
  std::map<conn_t, uint64_t> queued;  // what queued_bytes answers
  std::vector<init_call> inits;
  bool refuse_connect = false, refuse_attach = false, refuse_send = false;
  bool reach_peers = false;
  uint32_t own_public = 0;  // the own public address connect_peer judges by
  std::vector<peer_record> peers_asked;
  bool poll_result = false;
  int polls = 0;
  std::vector<std::string>* events = nullptr;
  std::set<conn_t>* open_at_end = nullptr;  // filled by the destructor

  // Handles from the process-wide counter, as the real engine's: for a test that tells an
  // engine's handles from handles made beside it.
  bool process_ids = false;

 private:
  conn_t new_id() { return process_ids ? next_conn_id() : next_++; }

  conn_t next_ = 100;
  std::map<conn_t, socket_t> sockets_;
};

}  // namespace livepeer::fakes
