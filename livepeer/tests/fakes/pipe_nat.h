#pragma once
// NAT modules that join download modules through in-memory pipes instead of sockets. Each
// PipeNat has one address; a connect to an address and port where another PipeNat listens is an
// accept there. Everything happens at the polls: a connect completes at the next poll of the
// side that asked, the accept at the next poll of the listening side, bytes arrive at the next
// poll of the receiving side, and a close is a break there.
//
// Sockets are stand-in numbers far above any real descriptor; the module's ::close of one fails
// harmlessly.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peers/nat_module.h"

namespace livepeer::fakes {

class PipeNat;

// The wiring every PipeNat of one test shares.
class PipeNet {
 public:
  static constexpr socket_t kFirstSocket = 0x3F000000;

  struct end {
    PipeNat* owner = nullptr;  // the side that attached it
    conn_t conn = 0;
    void* ctx = nullptr;
    std::string inbox;    // bytes sent by the other end, not yet delivered
    bool closed = false;  // closed by its owner
    bool broken = false;  // its break was reported
    size_t other = 0;
    uint32_t remote_ip = 0;
    uint16_t remote_port = 0;
  };

  std::map<std::pair<uint32_t, uint16_t>, PipeNat*> listeners;
  std::vector<end> ends;

  // Two joined ends; the socket numbers of both.
  std::pair<socket_t, socket_t> pipe(uint32_t a_ip, uint16_t a_port, uint32_t b_ip,
                                     uint16_t b_port) {
    const size_t a = ends.size();
    ends.emplace_back();
    ends.emplace_back();
    ends[a].other = a + 1;
    ends[a + 1].other = a;
    ends[a].remote_ip = b_ip;
    ends[a].remote_port = b_port;
    ends[a + 1].remote_ip = a_ip;
    ends[a + 1].remote_port = a_port;
    return {kFirstSocket + socket_t(a), kFirstSocket + socket_t(a + 1)};
  }
  end* by_socket(socket_t s) {
    const int64_t i = int64_t(s) - kFirstSocket;
    return i >= 0 && size_t(i) < ends.size() ? &ends[size_t(i)] : nullptr;
  }
};

class PipeNat : public I_nat_module {
 public:
  PipeNat(PipeNet& net, uint32_t ip, I_nat_handler* owner) : net_(net), ip_(ip), owner_(owner) {}
  ~PipeNat() override {
    for (auto it = net_.listeners.begin(); it != net_.listeners.end();)
      it = it->second == this ? net_.listeners.erase(it) : std::next(it);
    for (auto& [c, e] : attached_) net_.ends[e].closed = true;
  }

  conn_t listen(uint16_t port, uint32_t) override {
    if (net_.listeners.count({ip_, port})) return 0;
    net_.listeners[{ip_, port}] = this;
    const conn_t c = next_++;
    listening_[c] = port;
    return c;
  }
  conn_t attach_socket(socket_t s, void* ctx, int) override {
    PipeNet::end* e = net_.by_socket(s);
    if (!e || e->owner) return 0;
    const conn_t c = next_++;
    e->owner = this;
    e->conn = c;
    e->ctx = ctx;
    attached_[c] = size_t(s - PipeNet::kFirstSocket);
    return c;
  }
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t, uint16_t, void* ctx, uint32_t) override {
    const conn_t c = next_++;
    connecting_[c] = {ip, port, ctx};
    return c;
  }
  void close(conn_t c) override {
    closes.push_back(c);
    connecting_.erase(c);
    auto l = listening_.find(c);
    if (l != listening_.end()) {
      net_.listeners.erase({ip_, l->second});
      listening_.erase(l);
    }
    auto a = attached_.find(c);
    if (a != attached_.end()) {
      net_.ends[a->second].closed = true;
      attached_.erase(a);
    }
  }
  bool send(conn_t c, const void* data, uint32_t len) override {
    auto a = attached_.find(c);
    if (a == attached_.end()) return false;
    sent[c].append(static_cast<const char*>(data), len);
    PipeNet::end& other = net_.ends[net_.ends[a->second].other];
    if (!other.closed) other.inbox.append(static_cast<const char*>(data), len);
    return true;
  }
  bool start_engine(bool) override { return true; }

  bool poll() override {
    bool work = false;
    // Connects asked for before this poll complete now: at a listener, or not at all.
    std::map<conn_t, connect> due;
    due.swap(connecting_);
    for (const auto& [pending, call] : due) {
      work = true;
      auto l = net_.listeners.find({call.ip, call.port});
      if (l == net_.listeners.end()) {
        owner_->i_onConnect(-1, pending, call.ctx);
        continue;
      }
      const uint16_t own_port = uint16_t(40000 + net_.ends.size());
      const auto [mine, theirs] = net_.pipe(ip_, own_port, call.ip, call.port);
      l->second->accepts_.push_back(theirs);
      owner_->i_onConnect(mine, pending, call.ctx);
    }
    std::vector<socket_t> accepts;
    accepts.swap(accepts_);
    for (socket_t s : accepts) {
      work = true;
      const PipeNet::end& e = *net_.by_socket(s);
      const conn_t listener = listening_.empty() ? 0 : listening_.begin()->first;
      owner_->i_onAccept(listener, s, e.remote_ip, e.remote_port, ip_,
                         listening_.empty() ? 0 : listening_.begin()->second);
    }
    std::vector<std::pair<conn_t, size_t>> ends(attached_.begin(), attached_.end());
    for (const auto& [c, i] : ends) {
      if (!attached_.count(c)) continue;  // closed by an earlier callback
      PipeNet::end& e = net_.ends[i];
      if (!e.inbox.empty()) {
        work = true;
        const std::string bytes = std::move(e.inbox);
        net_.ends[i].inbox.clear();
        const bool keep = owner_->i_onData(c, reinterpret_cast<const uint8_t*>(bytes.data()),
                                           uint32_t(bytes.size()), net_.ends[i].ctx);
        if (!attached_.count(c)) continue;  // the owner closed it: no break follows
        if (!keep) net_.ends[i].broken = true;
      }
      PipeNet::end& now = net_.ends[i];
      const bool gone = net_.ends[now.other].closed && net_.ends[now.other].owner;
      if ((now.broken || gone) && !now.closed) {
        now.broken = true;
        work = true;
        // Reported until the owner closes the connection, as an engine would.
        owner_->i_onBreak(c, now.ctx);
      }
    }
    return work;
  }

  bool init(const peer_id&, uint32_t public_ip, uint32_t, const nat_servers&, bool) override {
    own_public_ = public_ip;
    return true;
  }
  bool set_addresses(const peer_id&, const nat_servers&, bool) override { return true; }
  conn_t connect_peer(const peer_record& peer, void* ctx, uint32_t timeout) override {
    peer_connects.push_back(peer);
    uint32_t ip;
    uint16_t port;
    if (!direct_address(peer, own_public_, &ip, &port)) return 0;
    return connect_to(ip, port, 0, 0, ctx, timeout);
  }
  uint64_t queued_bytes(conn_t c) const override {
    auto a = attached_.find(c);
    return a == attached_.end() ? 0 : net_.ends[net_.ends[a->second].other].inbox.size();
  }

  uint32_t ip() const { return ip_; }
  // The bytes sent on each connection, and the peers connect_peer was asked for.
  std::map<conn_t, std::string> sent;
  std::vector<peer_record> peer_connects;
  std::vector<conn_t> closes;

 private:
  struct connect {
    uint32_t ip;
    uint16_t port;
    void* ctx;
  };

  PipeNet& net_;
  const uint32_t ip_;
  I_nat_handler* const owner_;
  uint32_t own_public_ = 0;
  conn_t next_ = 1;
  std::map<conn_t, uint16_t> listening_;
  std::map<conn_t, connect> connecting_;
  std::map<conn_t, size_t> attached_;  // connection -> its end
  std::vector<socket_t> accepts_;
};

}  // namespace livepeer::fakes
