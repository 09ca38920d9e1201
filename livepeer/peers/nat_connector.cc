/*
 * Carries out broker-assisted TCP traversal to and from peers behind NATs and keeps the own broker
 * registration alive over UDP. Outgoing work starts at connect and incoming work at a UDP notice
 * (read_udp, on_datagram, on_notice); both make a task and open a connection to a broker. The
 * engine's callbacks then move it along: i_onConnect hands the broker socket to broker_connected,
 * i_onData feeds broker replies to broker_message, and the final connect or accept ends in
 * complete. conns_ maps each engine handle to a record naming its purpose and task, tasks_ maps
 * task ids to tasks, and take closes every handle of a task as it removes it; check must be called
 * regularly.
 */
#include "peers/nat_connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {
namespace {

constexpr size_t kMaxDatagram = 65536;
constexpr int kUdpBufferBytes = 1 << 20;

uint32_t now() { return platform::GetTickCount(); }

// Whether letter is in the NUL-terminated set; the terminator itself never matches.
bool one_of(uint8_t letter, const char* set) {
  for (; *set; ++set)
    if (letter == uint8_t(*set)) return true;
  return false;
}

// Addresses no peer can have: this host itself (0.0.0.0/8, 127.0.0.0/8), multicast, reserved
// and broadcast (224.0.0.0/3), and port 0. A forged notice naming one of them would make us
// connect to ourselves or nowhere and speak the peer protocol there.
bool usable_requester(uint32_t ip, uint16_t port) {
  const uint32_t top = ip >> 24;
  return port != 0 && top != 0 && top != 127 && top < 224;
}

}  // namespace

// For example own 'P' with peer 'U' gives false, own 'S' with peer 'F' gives true, and own 'F'
// gives true with any peer.
bool nat_pair_connects(uint8_t own, uint8_t peer) {
  if (own == 'P') return !one_of(peer, "SU");
  if (one_of(own, "SU")) return !one_of(peer, "PSU");
  return true;
}

C_nat_connector::C_nat_connector(nat_connector_parts parts) : parts_(std::move(parts)) {
  // The time-out scan runs at most every 10 ms, however often check is called.
  timers_.set("task_check", now(), kTaskCheckMs);
}

C_nat_connector::~C_nat_connector() {
  // Engine handles are closed while the engine still exists; then the maps, the engine and last
  // the UDP socket go.
  if (engine_)
    for (const auto& [c, rec] : conns_) engine_->close(c);
  conns_.clear();
  tasks_.clear();
  engine_.reset();
  if (udp_ >= 0) ::close(udp_);
}

void C_nat_connector::init(const peer_record& own, uint32_t broker_ip, uint16_t broker_port,
                           bool behind_nat, I_nat_connect_handler* handler) {
  // Only the first init builds the engine and socket; later calls only replace the record and
  // handler. An engine that fails to start is dropped, so connects and notices are refused
  // afterwards, yet the UDP socket is still opened.
  if (!engine_) {
    engine_ = parts_.engine ? parts_.engine(this)
                            : std::unique_ptr<I_tcpModule>(create_tcp_module(this, true));
    if (engine_ && !engine_->start_engine(true)) engine_.reset();
    open_udp();
  }
  own_ = own;
  own_.broker_ip = broker_ip;
  own_.broker_port = broker_port;
  // 'R' also stops keep-alives in check.
  if (!behind_nat) own_.nat_type = 'R';
  handler_ = handler;
  ready_ = true;
  // The first keep-alive after every init goes at the next check.
  timers_.set("keep_alive", now() - kKeepAliveMs, kKeepAliveMs);
}

void C_nat_connector::open_udp() {
  // port is 32 bits, so the loop ends after 65535; the port != 0 test means a range starting at 0
  // binds nothing. A failed socket() returns without the log line.
  for (uint32_t port = parts_.udp_first; port <= parts_.udp_last && port != 0; ++port) {
    const socket_t s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    // Option failures are not fatal: the socket works with the system's defaults.
    const int size = kUdpBufferBytes, one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // A zeroed address binds every local interface.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      udp_ = s;
      udp_port_ = uint16_t(port);
      // The receive buffer is sized only once a bind succeeds; read_udp tests udp_ before using
      // it.
      datagram_.resize(kMaxDatagram);
      return;
    }
    ::close(s);
  }
  platform::out_printf("no UDP port from %d to %d for the NAT broker\n", int(parts_.udp_first),
                       int(parts_.udp_last));
}

conn_t C_nat_connector::open(const char* name, task* t, uint32_t ip, uint16_t port,
                             uint16_t bind_port, uint32_t timeout_ms) {
  // Callers check engine_ before reaching here. A null task records task id 0, used for
  // connections that belong to no task.
  const conn_t c = engine_->connect_to(ip, port, 0, bind_port, nullptr, timeout_ms);
  if (!c) return 0;
  connection& rec = conns_[c];
  rec.created = now();
  rec.ip = ip;
  rec.port = port;
  rec.task = t ? t->id : 0;
  rec.local_port = bind_port;
  rec.name = name;
  return c;
}

void C_nat_connector::close_conn(conn_t c) {
  // Only handles still in conns_ are closed, so 0, unknown or already closed handles do nothing.
  if (!c || !conns_.erase(c)) return;
  engine_->close(c);
}

C_nat_connector::task* C_nat_connector::find_task(conn_t id) {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second.get();
}

// Removes the task and closes every connection tagged with its id, listener and test included; the
// caller decides whether to report it.
std::unique_ptr<C_nat_connector::task> C_nat_connector::take(conn_t id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return nullptr;
  std::unique_ptr<task> t = std::move(it->second);
  tasks_.erase(it);
  for (auto c = conns_.begin(); c != conns_.end();) {
    if (c->second.task == id) {
      engine_->close(c->first);
      c = conns_.erase(c);
    } else {
      ++c;
    }
  }
  return t;
}

conn_t C_nat_connector::connect(const peer_record& peer, void* ctx, uint32_t timeout_ms) {
  if (!ready_ || !engine_ || !nat_pair_connects(own_.nat_type, peer.nat_type)) return 0;
  auto t = std::make_unique<task>();
  t->id = next_conn_id();
  t->peer = peer;
  t->peer_ip = peer.public_ip;
  t->start = now();
  t->timeout = timeout_ms;
  t->ctx = ctx;
  t->outgoing = true;
  // The broker connect waits at most 4000 ms: with timeout 10000 the broker gets 4000 ms and the
  // task 10000. If it cannot be opened, the task is dropped and 0 returned.
  t->broker = open("connect_broker", t.get(), peer.broker_ip, peer.broker_port, 0,
                   std::min(timeout_ms, kBrokerTimeoutMs));
  if (!t->broker) return 0;
  const conn_t id = t->id;
  tasks_[id] = std::move(t);
  return id;
}

void C_nat_connector::cancel(conn_t task_id) { take(task_id); }

void C_nat_connector::complete(conn_t task_id, socket_t s) {
  std::unique_ptr<task> t = take(task_id);
  // A task already taken (cancelled or timed out) leaves the socket with nobody, so it is closed
  // here.
  if (!t) {
    ::close(s);
    return;
  }
  // Incoming tasks report with pending 0 and no context, as a peer that reached us.
  if (t->outgoing)
    handler_->on_nat_socket(s, t->id, t->ctx);
  else
    handler_->on_nat_socket(s, 0, nullptr);
}

void C_nat_connector::fail(conn_t task_id) {
  std::unique_ptr<task> t = take(task_id);
  // Only outgoing tasks are reported; an incoming one ends silently.
  if (t && t->outgoing) handler_->on_nat_socket(-1, t->id, t->ctx);
}

void C_nat_connector::check(uint32_t tick) {
  if (timers_.due("task_check", tick)) {
    // Ids are collected first because fail erases from tasks_. Unsigned subtraction survives tick
    // wrap: start 0xFFFFFFF0 and tick 0x10 give 0x20 elapsed.
    std::vector<conn_t> expired;
    for (const auto& [id, t] : tasks_)
      if (tick - t->start >= t->timeout) expired.push_back(id);
    for (const conn_t id : expired) fail(id);
  }
  // The keep-alive carries the own record to the own broker's address and is skipped for 'R' or
  // without a UDP socket.
  if (ready_ && own_.nat_type != 'R' && udp_ >= 0 && timers_.due("keep_alive", tick)) {
    const std::string msg = broker::keep_alive(own_);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(own_.broker_port);
    to.sin_addr.s_addr = htonl(own_.broker_ip);
    ::sendto(udp_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    ++keep_alives_;
  }
}

void C_nat_connector::read_udp() {
  if (udp_ < 0) return;
  // Bounded per pass, so that a flood of datagrams cannot hold the service thread.
  for (int i = 0; i < kMaxDatagramsPerPass; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_, datagram_.data(), datagram_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    // Any other error, such as no datagram waiting on the non-blocking socket, ends the pass.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    on_datagram(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), datagram_.data(), size_t(n));
  }
}

void C_nat_connector::on_datagram(uint32_t ip, uint16_t port, const uint8_t* data, size_t size) {
  broker::notice n;
  // Only exact notices from the own broker's address and port are acted on.
  if (!ready_ || !engine_ || ip != own_.broker_ip || port != own_.broker_port ||
      !broker::read_notice(data, size, n))
    return;
  on_notice(n);
}

void C_nat_connector::on_notice(const broker::notice& n) {
  if (!usable_requester(n.ip, n.port)) {
    platform::out_printf("broker notice naming %s:%d dropped\n", dotted_quad_text(n.ip).c_str(),
                         int(n.port));
    return;
  }
  // No task is made in the direct case; i_onConnect recognises that connection by its name alone.
  if (one_of(n.letter, "FIR")) {
    // The requester can be reached directly; a failure is dropped.
    open("peer_accept_connect", nullptr, n.ip, n.port, 0, kPeerTimeoutMs);
    return;
  }
  auto t = std::make_unique<task>();
  t->id = next_conn_id();
  t->peer.public_ip = n.ip;
  t->peer.nat_type = n.letter;
  t->peer_ip = n.ip;
  t->start = now();
  t->timeout = kPeerTimeoutMs;
  std::copy(n.token, n.token + broker::kTokenSize, t->token);
  t->requester_port = n.port;
  // Bind port 0 lets the system choose; broker_connected reads the chosen port, which is then
  // reused to listen or connect.
  t->broker = open("connect_broker", t.get(), own_.broker_ip, own_.broker_port, 0,
                   kBrokerTimeoutMs);
  if (!t->broker) return;
  const conn_t id = t->id;
  tasks_[id] = std::move(t);
}

void C_nat_connector::broker_connected(task& t, socket_t s) {
  const conn_t id = t.id;
  uint32_t local_ip;
  uint16_t local_port;
  // i_onConnect already erased the finished connect's record, so the socket is attached under a
  // new handle and record.
  const conn_t c = local_address(s, local_ip, local_port) ? engine_->attach_socket(s, nullptr, 0) : 0;
  if (!c) {
    ::close(s);
    fail(id);
    return;
  }
  connection& rec = conns_[c];
  rec.created = now();
  rec.task = id;
  rec.local_port = local_port;
  rec.name = "connect_broker";
  t.broker = c;
  t.local_port = local_port;
  const uint8_t letter = own_.nat_type;
  // The ways in are opened before the broker hears from us: its answer can bring the peer's SYN
  // within a millisecond, and a SYN that finds no listener is reset. The test connect (an
  // outgoing 'I' toward the peer's listen port, an incoming 'I' or 'P' toward the requester's
  // port) only opens the own NAT; its failure changes nothing.
  const bool listen = t.outgoing ? one_of(letter, "RFI") : true;
  // Outgoing: 'R', 'F' and 'I' listen and 'I' also tests; incoming: always listen, 'I' and 'P'
  // test. An outgoing 'P' neither listens nor tests and later connects from the same port.
  const bool test = t.outgoing ? letter == 'I' : one_of(letter, "IP");
  if (listen) {
    const conn_t l = engine_->listen(local_port);
    if (!l) {
      fail(id);
      return;
    }
    // The listener carries the task id so take closes it.
    conns_[l] = connection{now(), 0, 0, id, local_port, "listen", {}};
    t.listening = l;
  }
  if (test)
    t.test = open("test_connect", &t, t.peer_ip, t.outgoing ? t.peer.id.port : t.requester_port,
                  local_port, kTestConnectMs);
  // A join names the peer to reach; an accept returns the notice's token.
  const std::string msg = t.outgoing ? broker::join(t.peer.id, letter) : broker::accept(t.token, letter);
  if (!engine_->send(c, msg.data(), uint32_t(msg.size()))) {
    fail(id);
    return;
  }
  t.state = "broker_request_sended";
}

void C_nat_connector::broker_message(task& t, const broker::message& m) {
  const conn_t id = t.id;
  if (m.code == broker::kListenResult) {
    // A result of 0 is a refusal.
    if (m.result == 0) {
      fail(id);
      return;
    }
    close_conn(t.test);
    close_conn(t.broker);
    t.test = t.broker = 0;
    t.state = "listenning";
    // The task's clock restarts, so the peer gets a full time-out from here.
    t.start = now();
    return;
  }
  if (m.ip == 0 || !nat_pair_connects(own_.nat_type, m.letter)) {
    fail(id);
    return;
  }
  close_conn(t.broker);
  t.broker = 0;
  // A listening task waits for i_onAccept; otherwise it connects to the address the broker
  // reported.
  if (!t.listening) {
    // From the port the broker saw: the peer's NAT expects us there.
    t.connecting = open("peer_connecting", &t, m.ip, m.port, t.local_port, kPeerTimeoutMs);
    if (!t.connecting) {
      fail(id);
      return;
    }
    platform::out_printf("last step\n");
  }
  t.state = "peer_connecting";
  t.start = now();
}

void C_nat_connector::i_onConnect(socket_t s, conn_t pending, void*) {
  auto it = conns_.find(pending);
  if (it == conns_.end()) {
    if (s >= 0) ::close(s);
    return;
  }
  // The record is removed before dispatch; its copy keeps the name and task id for what follows.
  const connection rec = std::move(it->second);
  conns_.erase(it);
  const std::string name = rec.name;
  if (name == "peer_accept_connect") {
    if (s >= 0) handler_->on_nat_socket(s, 0, nullptr);
    return;
  }
  task* t = find_task(rec.task);
  if (!t) {
    if (s >= 0) ::close(s);
    return;
  }
  // The finished handle is cleared from the task so take and close_conn do not treat it as live.
  for (conn_t* h : {&t->connecting, &t->listening, &t->broker, &t->test})
    if (*h == pending) *h = 0;
  if (name == "test_connect") {
    // A failed test connect leaves the task as it is.
    if (s < 0) return;
    // A peer's SYN that meets our own attempt to exactly its address completes this socket by
    // simultaneous open instead of reaching the listener: for an incoming task it is the
    // connection the task waits for. An outgoing test only opened the way.
    uint32_t ip;
    uint16_t port;
    if (!t->outgoing && peer_address(s, ip, port) && ip == t->peer_ip)
      complete(t->id, s);
    else
      ::close(s);
    return;
  }
  // Any other failed connect ends the task.
  if (s < 0) {
    fail(t->id);
    return;
  }
  if (name == "connect_broker")
    broker_connected(*t, s);
  else
    complete(t->id, s);
}

void C_nat_connector::i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t,
                                 uint32_t, uint16_t) {
  // The first task with this listener decides; a socket from any other address is closed while the
  // task keeps listening.
  for (const auto& [id, t] : tasks_) {
    if (t->listening != listener) continue;
    if (remote_ip == t->peer_ip) {
      complete(id, s);
      return;
    }
    break;
  }
  ::close(s);
}

bool C_nat_connector::i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) {
  auto it = conns_.find(c);
  if (it == conns_.end()) return false;
  const conn_t id = it->second.task;
  task* t = find_task(id);
  // Only a task's current broker connection is buffered and read.
  if (!t || t->broker != c) return false;
  it->second.buffer.append(reinterpret_cast<const char*>(data), len);
  for (;;) {
    // Both are looked up again each turn, since broker_message may have ended the task and closed
    // this connection.
    it = conns_.find(c);
    t = find_task(id);
    if (it == conns_.end() || !t) return true;  // closed by the last message
    std::string& buffer = it->second.buffer;
    broker::message m;
    size_t used = 0;
    const broker::read_status st = broker::read_message(
        reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), m, used);
    if (st == broker::read_status::more) return true;
    // A bad message returns false and leaves the task as it is, to its time-out.
    if (st == broker::read_status::bad) return false;
    buffer.erase(0, used);
    broker_message(*t, m);
  }
}

void C_nat_connector::i_onBreak(conn_t c, void*) {
  auto it = conns_.find(c);
  if (it == conns_.end()) {
    engine_->close(c);
    return;
  }
  task* t = find_task(it->second.task);
  // A broken broker connection ends its task; any other break only drops that connection, and the
  // task waits on its other ways or its time-out.
  if (t && t->broker == c)
    fail(t->id);
  else
    close_conn(c);
}

}  // namespace livepeer
