#pragma once
// Connections through NATs with a broker's help. The connector keeps a UDP registration with its
// own broker (keep-alives carrying the own record) and makes TCP connections to peers behind
// NATs: it joins the peer's broker, which tells the peer (a notice on UDP), and then one side
// connects while the other listens on the same port it used toward the broker, or both connect
// at once (hole punching). Sockets it obtains leave it unattached, through the handler.
//
// Ownership: the connector owns its engine, its UDP socket and every connection it opened, and
// closes them all when it goes. It runs on the service thread only, through the NAT module's poll.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/timer_table.h"
#include "net/interfaces.h"
#include "net/tcp_module.h"
#include "peers/broker_messages.h"
#include "peers/peer_record.h"

namespace livepeer {

class I_nat_connect_handler {
 public:
  virtual ~I_nat_connect_handler() = default;
  // With `pending` (a task of connect()): the task ended with `s`, or failed (-1). Without one
  // (0): a peer that asked for us is reached through `s`. The handler owns `s`.
  virtual void on_nat_socket(socket_t s, conn_t pending, void* ctx) = 0;
};

struct nat_connector_parts {
  tcp_module_factory engine;  // empty: a started engine that shares ports
  uint16_t udp_first = 12345;  // the UDP socket takes the first port of this range it can bind
  uint16_t udp_last = 13344;
};

class C_nat_connector final : private I_dataHandler {
 public:
  static constexpr uint32_t kTaskCheckMs = 10;
  static constexpr uint32_t kKeepAliveMs = 25000;
  static constexpr uint32_t kBrokerTimeoutMs = 4000;
  static constexpr uint32_t kTestConnectMs = 500;
  static constexpr uint32_t kPeerTimeoutMs = 4000;  // incoming tasks and the last connects
  static constexpr int kMaxDatagramsPerPass = 256;

  explicit C_nat_connector(nat_connector_parts parts = {});
  ~C_nat_connector() override;
  C_nat_connector(const C_nat_connector&) = delete;
  C_nat_connector& operator=(const C_nat_connector&) = delete;

  // The first call makes the engine and the UDP socket. Takes a copy of `own` with the broker
  // address in its broker fields and nat_type 'R' when not behind NAT; the first keep-alive goes
  // at the next check. `handler` outlives the connector.
  void init(const peer_record& own, uint32_t broker_ip, uint16_t broker_port, bool behind_nat,
            I_nat_connect_handler* handler);
  bool has_engine() const { return engine_ != nullptr; }

  // A traversal to `peer` by the type table; the task handle (never an engine's handle), or 0.
  conn_t connect(const peer_record& peer, void* ctx, uint32_t timeout_ms);
  // Ends a task silently with all its connections.
  void cancel(conn_t task);

  // Task time-outs and the keep-alive.
  void check(uint32_t now);
  // Every waiting datagram of the UDP socket (a bounded number per pass).
  void read_udp();
  bool poll_engine() { return engine_ && engine_->poll(); }

  // One datagram as if it had come from `ip`:`port` (the UDP reader's filter and its actions).
  void on_datagram(uint32_t ip, uint16_t port, const uint8_t* data, size_t size);

  uint16_t udp_port() const { return udp_port_; }
  const peer_record& record() const { return own_; }
  uint32_t keep_alives_sent() const { return keep_alives_; }
  size_t task_count() const { return tasks_.size(); }
  size_t connection_count() const { return conns_.size(); }

 private:
  struct task {
    conn_t id = 0;
    peer_record peer;
    uint32_t peer_ip = 0;  // the only address a connection for this task may come from
    uint32_t start = 0;
    uint32_t timeout = 0;
    void* ctx = nullptr;
    const char* state = "connect_broker";
    conn_t connecting = 0, listening = 0, broker = 0, test = 0;
    uint8_t token[broker::kTokenSize] = {};
    uint16_t requester_port = 0;
    uint16_t local_port = 0;
    bool outgoing = false;
  };
  struct connection {
    uint32_t created = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    conn_t task = 0;
    uint16_t local_port = 0;
    const char* name = "";
    std::string buffer;
  };

  void open_udp();
  conn_t open(const char* name, task* t, uint32_t ip, uint16_t port, uint16_t bind_port,
              uint32_t timeout_ms);
  void close_conn(conn_t c);
  task* find_task(conn_t id);
  void broker_connected(task& t, socket_t s);
  void broker_message(task& t, const broker::message& m);
  void complete(conn_t task_id, socket_t s);
  void fail(conn_t task_id);
  std::unique_ptr<task> take(conn_t task_id);
  void on_notice(const broker::notice& n);

  void i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                  uint32_t local_ip, uint16_t local_port) override;
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}

  nat_connector_parts parts_;
  std::unique_ptr<I_tcpModule> engine_;
  I_nat_connect_handler* handler_ = nullptr;
  socket_t udp_ = -1;
  uint16_t udp_port_ = 0;
  uint32_t keep_alives_ = 0;
  bool ready_ = false;
  peer_record own_;
  std::map<conn_t, connection> conns_;
  std::map<conn_t, std::unique_ptr<task>> tasks_;
  timer_table timers_;
  std::vector<uint8_t> datagram_;
};

// Whether a traversal from own letter to the peer's may connect: 'P' reaches neither 'S' nor
// 'U'; 'S' and 'U' reach none of 'P', 'S', 'U'; everything else may.
bool nat_pair_connects(uint8_t own, uint8_t peer);

}  // namespace livepeer
