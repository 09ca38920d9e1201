#pragma once
// The non-blocking TCP engine that owns every TCP socket of the live peer service. One component
// creates an engine for itself, polls it from its own step and receives the socket events
// through its I_dataHandler. An engine is used only from the thread that polls it; it takes no
// locks and never waits longer than one millisecond.
//
// Ownership: the engine owns the socket of every connection it holds, from listen/attach_socket/
// connect_to until close. A connected socket reported by i_onConnect, and an accepted one reported
// by i_onAccept, belong to the owner until it attaches them (or closes them). The destructor closes
// nothing and calls nothing back, so owners close their connections first.
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <thread>
#include <vector>

#include "net/interfaces.h"

namespace livepeer {

class C_TcpModule : public I_tcpModule {
 public:
  static constexpr int kMaxConnections = 1024;  // records of every kind together
  static constexpr size_t kRecvBufferSize = 102400;
  static constexpr int kMaxFullReads = 3;        // per connection and pass
  static constexpr int kListenBacklog = 32;
  static constexpr size_t kPollThreadStack = 4 * 1024 * 1024;
  // A listener whose accept found the descriptor table full stays readable while nothing can be
  // accepted; it is left out of the wait this long so that the thread does not spin on it.
  static constexpr uint32_t kAcceptRestMs = 100;

  // `owner` may be null: accepted and connected sockets are then closed at once. With
  // `share_ports` every socket of the engine also allows SO_REUSEPORT, so that a connect can bind
  // the port a listener of the same engine holds (hole punching needs both on one port).
  explicit C_TcpModule(I_dataHandler* owner, bool share_ports = false);
  ~C_TcpModule() override;
  C_TcpModule(const C_TcpModule&) = delete;
  C_TcpModule& operator=(const C_TcpModule&) = delete;

  conn_t listen(uint16_t port, uint32_t bind_ip = INADDR_ANY) override;
  // Refuses negative sockets; a refused socket stays open (the caller closes it). `nagle` 0
  // turns the Nagle delay off.
  conn_t attach_socket(socket_t s, void* ctx, int nagle) override;
  // Addresses in host byte order. The outcome arrives through i_onConnect, at the latest in the
  // first pass once `timeout_ms` has passed. A requested bind (either part non-zero) that fails
  // gives 0: a caller that asks for a local port needs exactly that port.
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t bind_ip, uint16_t bind_port, void* ctx,
                    uint32_t timeout_ms) override;
  void close(conn_t c) override;
  // Queues a copy and writes what the socket takes at once. True unless the connection is not
  // ours, the copy failed or the socket failed (a would-block is not a failure).
  bool send(conn_t c, const void* data, uint32_t len) override;
  // Bytes handed to send() for `c` that the socket has not taken yet; 0 for an unknown handle.
  uint64_t queued_bytes(conn_t c) const override;
  // With `no_thread` false the engine also runs its own poll thread until it is destroyed.
  bool start_engine(bool no_thread) override;
  // One pass: flush queued sends, wait up to 1 ms for events, dispatch them, time out connects.
  // True when it did any work. The wait also ends when a socket of another engine polled from
  // the same thread is ready: that engine's pass, later in the same loop, need not wait for this
  // engine's millisecond.
  bool poll() override;

 private:
  struct buffer {
    std::unique_ptr<uint8_t[]> data;
    uint32_t len;
    uint32_t written;
  };
  enum : uint8_t { kReadable = 1, kWritable = 2, kError = 4 };
  struct tcp_conn {
    socket_t sock;
    void* ctx;
    std::deque<buffer> queue;
    uint64_t queued;    // unwritten bytes in `queue`
    uint8_t flags;      // events of the last pass that reported this socket
    char kind;          // 'l' listening, 'i' connecting, 'c' connected
    uint32_t start;     // kind 'i': tick at connect_to; kind 'l': tick its rest began
    uint32_t timeout;   // kind 'i': milliseconds
    bool resting;       // kind 'l': left out of the wait until kAcceptRestMs after `start`
    bool starved;       // kind 'l': descriptors ran out and the queue was not drained since
  };

  tcp_conn* find(conn_t c);
  conn_t add(socket_t s, void* ctx, char kind);
  bool room_for_one() const;
  void remove(conn_t c);  // forgets the record; the caller handles its socket

  bool flush_all();
  void fill();
  // Waits up to 1 ms on this engine's sockets and those of its neighbours (the engines polled
  // from this thread); the count of this engine's sockets with events, or -1.
  int wait_for_events();
  void handle_events(int ready);
  void handle_accept(conn_t c);
  void rest_listener(conn_t c, tcp_conn* rec, int err);
  void wake_listeners();
  void handle_connect(conn_t c);
  void handle_data(conn_t c);
  void handle_timeouts();

  static void* poll_thread(void* self);

  socket_t new_socket() const;

  I_dataHandler* const owner_;
  const bool share_ports_;
  std::atomic<bool> started_{false};
  bool own_thread_ = false;
  pthread_t thread_{};

  std::unordered_map<conn_t, std::unique_ptr<tcp_conn>> conns_;
  std::unordered_map<socket_t, conn_t> by_socket_;

  // Poll set, rebuilt only when connections come or go.
  std::vector<pollfd> fds_;
  std::vector<conn_t> fd_ids_;
  bool fds_dirty_ = true;
  std::vector<conn_t> flush_ids_, event_ids_, timeout_ids_;
  std::vector<conn_t> resting_;  // listeners left out of the wait for now
  std::unique_ptr<uint8_t[]> recv_buf_;
  // This engine's poll set followed by its neighbours' current ones; the thread that last polled.
  std::vector<pollfd> wait_fds_;
  std::thread::id poll_thread_;
};

// The one wait of a loop's idle pass. While one is installed on a thread, the engines polled
// from that thread do not wait for their sockets themselves: each looks at them without waiting
// and leaves its sockets and its millisecond to the pass's wait, which the loop runs after a pass
// in which nothing was done. That wait lasts as long as the engines' waits and the loop's
// one-millisecond sleep would have together, and ends as soon as any of those sockets is ready,
// so the thread wakes once per idle pass instead of once per engine.
class pass_wait {
 public:
  pass_wait();  // installs itself for the calling thread
  ~pass_wait();
  pass_wait(const pass_wait&) = delete;
  pass_wait& operator=(const pass_wait&) = delete;

  // The wait of the calling thread, or null.
  static pass_wait* current();

  void begin_pass();
  // An engine that looked at its sockets in this pass: they end the wait, and the wait grows by
  // the millisecond the engine would have waited.
  void add(const std::vector<pollfd>& fds);
  // After a pass that did nothing. With no sockets to watch this is the plain sleep.
  void idle();

 private:
  std::vector<pollfd> fds_;
  int waits_ = 0;
  pass_wait* previous_;
};

// Null when memory runs out. The owner deletes the engine.
C_TcpModule* create_tcp_module(I_dataHandler* owner, bool share_ports = false);

// A fresh id from the counter every engine draws its handles from, for handles that must never
// equal an engine's (a task that stands for a connection not made yet).
conn_t next_conn_id();

// Makes the engine of a component that owns one; an empty function stands for create_tcp_module.
// Tests hand in engines that open nothing.
using tcp_module_factory = std::function<std::unique_ptr<I_tcpModule>(I_dataHandler* owner)>;
std::unique_ptr<I_tcpModule> make_tcp_module(const tcp_module_factory& factory,
                                             I_dataHandler* owner);

}  // namespace livepeer
