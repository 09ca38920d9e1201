/*
 * Runs a poll-driven TCP engine in which listeners, pending connects and connected sockets are
 * records under ids that are unique across the process. Each poll pass calls the owner's i_onLoop,
 * flushes queued sends, wakes rested listeners, rebuilds the pollfd set when it changed, waits,
 * dispatches accept, connect and data events to the owner, and expires overdue connects. Engines
 * polled on one thread can wait together, either by merging their sets into one poll or through a
 * pass_wait that collects the sets of a pass. Any owner callback may open or close connections, so
 * ids are copied before they are walked and records are looked up again after each callback.
 */
#include "net/tcp_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace livepeer {
namespace {

// Handles are ids, unique across every engine of the process, so a handle of a closed connection
// (or of another engine) can never reach a live record.
std::atomic<conn_t> g_next_conn{1};

constexpr uint32_t kSlowMs = 300;

// Every engine of the process, for the neighbours of a wait. Made by the first engine, so it
// outlives every engine, and freed with the library when that is unloaded.
struct engine_list {
  // Held for registration, for removal, and while a wait gathers its neighbours' sets.
  std::mutex mutex;
  std::vector<C_TcpModule*> engines;
};

engine_list& all_engines() {
  static engine_list list;
  return list;
}

// The innermost live pass_wait of this thread; pass_wait objects nest as a stack through
// previous_.
thread_local pass_wait* t_pass_wait = nullptr;

// A phase or callback that ran longer than 300 ms says so on standard output.
void note_slow(const char* fmt, uint32_t since) {
  const uint32_t used = platform::GetTickCount() - since;
  if (used > kSlowMs) platform::out_printf(fmt, int(used));
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE; EINTR is
// retried.
ssize_t send_some(socket_t s, const uint8_t* p, size_t n) {
  ssize_t r;
  do {
    r = ::send(s, p, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r;
}

ssize_t recv_some(socket_t s, uint8_t* p, size_t n) {
  ssize_t r;
  do {
    r = ::recv(s, p, n, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Takes the address and port in host order and returns them in network order.
sockaddr_in ipv4(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

}  // namespace

// Pushes itself as the thread's current pass, and the destructor restores the previous one, so
// passes must end in the reverse order of their creation.
pass_wait::pass_wait() : previous_(t_pass_wait) { t_pass_wait = this; }

pass_wait::~pass_wait() { t_pass_wait = previous_; }

pass_wait* pass_wait::current() { return t_pass_wait; }

void pass_wait::begin_pass() {
  fds_.clear();
  waits_ = 0;
}

// Each engine that found nothing ready adds its set and counts one wait.
void pass_wait::add(const std::vector<pollfd>& fds) {
  fds_.insert(fds_.end(), fds.begin(), fds.end());
  ++waits_;
}

void pass_wait::idle() {
  if (fds_.empty()) {
    platform::Sleep(1);
    return;
  }
  // The stored sets still carry the engines' earlier results, so revents are cleared first; with
  // three engines added the wait is at most 4 ms.
  for (pollfd& p : fds_) p.revents = 0;
  // The engines' milliseconds and the loop's own.
  ::poll(fds_.data(), nfds_t(fds_.size()), waits_ + 1);
}

C_TcpModule* create_tcp_module(I_dataHandler* owner, bool share_ports) {
  return new (std::nothrow) C_TcpModule(owner, share_ports);
}

conn_t next_conn_id() { return g_next_conn.fetch_add(1); }

std::unique_ptr<I_tcpModule> make_tcp_module(const tcp_module_factory& factory,
                                             I_dataHandler* owner) {
  // A factory, when set, replaces the built-in engine entirely.
  if (factory) return factory(owner);
  return std::unique_ptr<I_tcpModule>(create_tcp_module(owner));
}

C_TcpModule::C_TcpModule(I_dataHandler* owner, bool share_ports)
    : owner_(owner), share_ports_(share_ports) {
  engine_list& list = all_engines();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.engines.push_back(this);
}

socket_t C_TcpModule::new_socket() const {
  // The socket is non-blocking and close-on-exec from creation, and gets SO_REUSEPORT only in
  // engines that share ports.
  const socket_t s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (share_ports_) ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  return s;
}

C_TcpModule::~C_TcpModule() {
  {
    engine_list& list = all_engines();
    std::lock_guard<std::mutex> lock(list.mutex);
    // The engine is unregistered under the lock before its thread stops, so no neighbour merges
    // this set afterwards.
    list.engines.erase(std::find(list.engines.begin(), list.engines.end(), this));
  }
  if (own_thread_) {
    // Clearing started_ ends poll_thread's loop after its current pass; the join happens only when
    // this engine made the thread.
    started_.store(false);
    pthread_join(thread_, nullptr);
  }
}

bool C_TcpModule::start_engine(bool no_thread) {
  if (started_.load()) return true;
  try {
    recv_buf_.reset(new uint8_t[kRecvBufferSize]);
    fds_.reserve(kMaxConnections);
    fd_ids_.reserve(kMaxConnections);
  } catch (const std::bad_alloc&) {
    recv_buf_.reset();
    return false;
  }
  started_.store(true);
  // With no_thread the caller must drive poll() itself; own_thread_ then stays false and the
  // destructor joins nothing.
  if (!no_thread) {
    if (!platform::start_thread(&thread_, kPollThreadStack, &C_TcpModule::poll_thread, this,
                                false)) {
      started_.store(false);
      recv_buf_.reset();
      return false;
    }
    own_thread_ = true;
  }
  return true;
}

void* C_TcpModule::poll_thread(void* self) {
  auto* engine = static_cast<C_TcpModule*>(self);
  while (engine->started_.load()) {
    // A pass that did nothing sleeps 1 ms so an idle engine does not spin.
    if (!engine->poll()) platform::Sleep(1);
  }
  return nullptr;
}

C_TcpModule::tcp_conn* C_TcpModule::find(conn_t c) {
  auto it = conns_.find(c);
  return it == conns_.end() ? nullptr : it->second.get();
}

bool C_TcpModule::room_for_one() const {
  // Listeners and pending connects count against kMaxConnections too, and a stopped engine opens
  // nothing.
  return started_.load() && conns_.size() < size_t(kMaxConnections);
}

// kind is 'l' for a listener, 'i' for a pending connect and 'c' for a connected socket; by_socket_
// serves attach_socket's duplicate check.
conn_t C_TcpModule::add(socket_t s, void* ctx, char kind) {
  const conn_t id = next_conn_id();
  auto rec = std::make_unique<tcp_conn>();
  rec->sock = s;
  rec->ctx = ctx;
  rec->queued = 0;
  rec->flags = 0;
  rec->kind = kind;
  rec->start = 0;
  rec->timeout = 0;
  rec->resting = false;
  rec->starved = false;
  conns_.emplace(id, std::move(rec));
  by_socket_[s] = id;
  fds_dirty_ = true;
  return id;
}

// Drops the record without closing its socket, so callers close the socket themselves.
void C_TcpModule::remove(conn_t c) {
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  by_socket_.erase(it->second->sock);
  conns_.erase(it);
  fds_dirty_ = true;
}

conn_t C_TcpModule::listen(uint16_t port, uint32_t bind_ip) {
  if (!room_for_one()) return 0;
  const socket_t s = new_socket();
  if (s < 0) return 0;
  const sockaddr_in a = ipv4(bind_ip, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    platform::out_printf("\nbind error");
    ::close(s);
    return 0;
  }
  if (::listen(s, kListenBacklog) != 0) {
    platform::out_printf("\nlisten error");
    ::close(s);
    return 0;
  }
  return add(s, nullptr, 'l');
}

conn_t C_TcpModule::attach_socket(socket_t s, void* ctx, int nagle) {
  if (s < 0 || !room_for_one()) return 0;
  // A second record for one socket would close it twice, the second time perhaps someone
  // else's socket that got the same number.
  if (by_socket_.count(s)) return 0;
  const int fl = ::fcntl(s, F_GETFL);
  if (fl < 0) return 0;
  ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  // A non-zero nagle keeps Nagle's algorithm on, and 0 sets TCP_NODELAY.
  const int nodelay = nagle ? 0 : 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  return add(s, ctx, 'c');
}

conn_t C_TcpModule::connect_to(uint32_t ip, uint16_t port, uint32_t bind_ip, uint16_t bind_port,
                               void* ctx, uint32_t timeout_ms) {
  if (!room_for_one()) return 0;
  const socket_t s = new_socket();
  if (s < 0) return 0;
  // A sharing engine's listener may next take this connection's port, so the port must be this
  // socket's alone: one handed out by connect() may also serve other programs' connections to
  // elsewhere, whose sockets then refuse that listener. A bind to port 0 hands out a port no other
  // socket holds.
  if (bind_ip != 0 || bind_port != 0 || share_ports_) {
    const sockaddr_in local = ipv4(bind_ip, bind_port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(s);
      return 0;
    }
  }
  const sockaddr_in to = ipv4(ip, port);
  // Even an immediate success is kept as a pending connect: the socket is already writable, so the
  // connect callback comes in the next pass.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    platform::out_printf("\nconnectOK");
  } else if (errno != EINPROGRESS && errno != EINTR) {
    // EINTR: the connect goes on in the background, like EINPROGRESS.
    ::close(s);
    return 0;
  }
  const conn_t id = add(s, ctx, 'i');
  tcp_conn* rec = find(id);
  rec->start = platform::GetTickCount();
  // A timeout of 0 expires in the first handle_timeouts, since now - start is never below 0.
  rec->timeout = timeout_ms;
  return id;
}

void C_TcpModule::close(conn_t c) {
  tcp_conn* rec = find(c);
  if (!rec) return;
  const socket_t s = rec->sock;
  remove(c);
  ::close(s);
}

// Returns true when the data is written or left queued for flush_all. For example, 10 bytes of
// which 4 go out leave queued at 6 and return true.
bool C_TcpModule::send(conn_t c, const void* data, uint32_t len) {
  tcp_conn* rec = find(c);
  if (!rec || rec->sock < 0) return false;
  // An empty buffer would sit at the head of the queue for good: send() of 0 bytes writes 0.
  if (len == 0) return true;
  if (!data) return false;
  buffer b;
  b.data.reset(new (std::nothrow) uint8_t[len]);
  if (!b.data) return false;
  std::memcpy(b.data.get(), data, len);
  b.len = len;
  b.written = 0;
  try {
    rec->queue.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    return false;
  }
  rec->queued += len;
  // Written at once, buffer by buffer; these completions raise no i_onSent.
  while (!rec->queue.empty()) {
    buffer& head = rec->queue.front();
    const ssize_t n = send_some(rec->sock, head.data.get() + head.written, head.len - head.written);
    if (n > 0) {
      head.written += uint32_t(n);
      rec->queued -= uint64_t(n);
      if (head.written < head.len) return true;
      rec->queue.pop_front();
      continue;
    }
    if (n == 0) return false;
    // EAGAIN leaves the rest queued and reports success, and flush_all writes it once the socket
    // takes more.
    return would_block(errno);
  }
  return true;
}

uint64_t C_TcpModule::queued_bytes(conn_t c) const {
  auto it = conns_.find(c);
  return it == conns_.end() ? 0 : it->second->queued;
}

bool C_TcpModule::poll() {
  // Returns whether the pass did anything, which poll_thread uses to decide whether to sleep.
  if (!started_.load()) return false;
  if (owner_) owner_->i_onLoop();
  const bool active = flush_all();
  // Nothing to watch: return at once instead of sleeping in poll().
  if (conns_.empty()) return active;

  wake_listeners();
  fill();
  const uint32_t t_wait = platform::GetTickCount();
  const int ready = wait_for_events();
  note_slow("\n_wait(1) use %d\n", t_wait);
  if (ready > 0) handle_events(ready);
  // Examined in every pass: a quiet engine must not wait for the kernel's own connect time-out.
  handle_timeouts();
  return ready > 0 ? true : active;
}

bool C_TcpModule::flush_all() {
  const uint32_t t0 = platform::GetTickCount();
  bool active = false;
  // Ids are gathered first because i_onSent may open or close connections and so change conns_
  // while it is walked.
  flush_ids_.clear();
  for (const auto& [id, rec] : conns_) {
    if (!rec->queue.empty()) flush_ids_.push_back(id);
  }
  for (const conn_t id : flush_ids_) {
    tcp_conn* rec = find(id);
    while (rec && !rec->queue.empty()) {
      buffer& head = rec->queue.front();
      const ssize_t n =
          send_some(rec->sock, head.data.get() + head.written, head.len - head.written);
      // A blocked or failed write leaves the buffer for a later pass.
      if (n < 1) break;
      active = true;
      head.written += uint32_t(n);
      rec->queued -= uint64_t(n);
      if (head.written < head.len) break;
      rec->queue.pop_front();
      if (owner_) {
        // Unlike the writes in send(), each buffer finished here raises i_onSent.
        owner_->i_onSent(id, rec->ctx);
        rec = find(id);  // closed inside the callback: its flush stops
      }
    }
  }
  note_slow("\nloop send use %d\n", t0);
  return active;
}

void C_TcpModule::fill() {
  const uint32_t t0 = platform::GetTickCount();
  if (fds_dirty_) {
    fds_.clear();
    fd_ids_.clear();
    for (const auto& [id, rec] : conns_) {
      // Resting listeners are left out, so a listener out of descriptors does not end every wait.
      if (rec->resting) continue;
      pollfd p{};
      p.fd = rec->sock;
      // Errors and hang-ups are always reported.
      p.events = rec->kind == 'i' ? POLLOUT : POLLIN;
      fds_.push_back(p);
      fd_ids_.push_back(id);
    }
    fds_dirty_ = false;
  }
  note_slow("\n_fill_fd() use %d\n", t0);
}

int C_TcpModule::wait_for_events() {
  // Inside a pass_wait the engine only checks without blocking; when nothing is ready it hands its
  // set over, so the loop's idle waits once for every engine.
  if (pass_wait* pass = pass_wait::current()) {
    const int any = ::poll(fds_.data(), nfds_t(fds_.size()), 0);
    if (any == 0) pass->add(fds_);
    return any;
  }
  // This engine's entries come first, so index i of wait_fds_ matches fds_ and fd_ids_ below.
  wait_fds_.assign(fds_.begin(), fds_.end());
  {
    engine_list& list = all_engines();
    std::lock_guard<std::mutex> lock(list.mutex);
    const std::thread::id me = std::this_thread::get_id();
    // Recorded so that neighbours polling on this same thread include this set in their waits.
    poll_thread_ = me;
    // A neighbour's set is taken only while it is current: a stale one could name closed sockets,
    // which would end every wait at once.
    for (const C_TcpModule* other : list.engines)
      if (other != this && other->poll_thread_ == me && !other->fds_dirty_ && !other->conns_.empty())
        wait_fds_.insert(wait_fds_.end(), other->fds_.begin(), other->fds_.end());
  }
  const int any = ::poll(wait_fds_.data(), nfds_t(wait_fds_.size()), 1);
  if (any < 0) return -1;
  int ready = 0;
  for (size_t i = 0; i < fds_.size(); ++i) {
    // Only this engine's entries are counted; poll reports levels, so each neighbour sees its
    // ready sockets again in its own pass.
    fds_[i].revents = any > 0 ? wait_fds_[i].revents : 0;
    if (fds_[i].revents != 0) ++ready;
  }
  return ready;
}

void C_TcpModule::handle_events(int ready) {
  const uint32_t t0 = platform::GetTickCount();
  event_ids_.clear();
  // Flags are set for every ready record first; the handlers then run from a copied id list, so
  // find catches a record closed by an earlier handler.
  for (size_t i = 0; i < fds_.size() && ready > 0; ++i) {
    const short ev = fds_[i].revents;
    if (ev == 0) continue;
    --ready;
    tcp_conn* rec = find(fd_ids_[i]);
    if (!rec) continue;
    uint8_t flags = rec->flags;
    if (ev & POLLIN) flags = kReadable;
    if (ev & POLLOUT) flags |= kWritable;
    if (ev & (POLLERR | POLLHUP | POLLNVAL)) flags |= kError;
    rec->flags = flags;
    event_ids_.push_back(fd_ids_[i]);
  }
  for (const conn_t id : event_ids_) {
    tcp_conn* rec = find(id);
    if (!rec) continue;
    switch (rec->kind) {
      case 'l':
        handle_accept(id);
        break;
      case 'i':
        handle_connect(id);
        break;
      default:
        handle_data(id);
        break;
    }
  }
  note_slow("\n_handle_event(); use %d\n", t0);
}

void C_TcpModule::handle_accept(conn_t c) {
  const uint32_t t0 = platform::GetTickCount();
  // Accepts until the backlog is empty, looking the listener up again each round because
  // i_onAccept may close it.
  for (tcp_conn* rec = find(c); rec; rec = find(c)) {
    sockaddr_in remote{};
    socklen_t remote_len = sizeof remote;
    const socket_t s =
        ::accept4(rec->sock, reinterpret_cast<sockaddr*>(&remote), &remote_len, SOCK_CLOEXEC);
    if (s < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // When descriptors run out, the listener rests instead of failing with the same error in
      // every pass.
      if (err == EMFILE || err == ENFILE)
        rest_listener(c, rec, err);
      else if (would_block(err))
        rec->starved = false;  // the queue is drained
      break;
    }
    if (!owner_) {
      ::close(s);
      continue;
    }
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len);
    // Addresses go to the owner in host order; the engine keeps no record of the accepted socket.
    owner_->i_onAccept(c, s, ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port),
                       ntohl(local.sin_addr.s_addr), ntohs(local.sin_port));
  }
  note_slow("\n_accept_handle() use %d\n", t0);
}

void C_TcpModule::rest_listener(conn_t c, tcp_conn* rec, int err) {
  // Only the first rest of a starved run is logged; starved clears once an accept finds the queue
  // empty.
  if (!rec->starved) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(rec->sock, reinterpret_cast<sockaddr*>(&local), &len);
    platform::out_printf("\naccept() on port %d: %s, listener paused\n", int(ntohs(local.sin_port)),
                         err == EMFILE ? "EMFILE" : "ENFILE");
  }
  rec->starved = true;
  rec->resting = true;
  rec->start = platform::GetTickCount();
  resting_.push_back(c);
  fds_dirty_ = true;
}

void C_TcpModule::wake_listeners() {
  if (resting_.empty()) return;
  const uint32_t now = platform::GetTickCount();
  // Swap-removal: a woken or closed entry is replaced by the last one, which is then checked at
  // the same index.
  for (size_t i = 0; i < resting_.size();) {
    tcp_conn* rec = find(resting_[i]);
    if (rec && uint32_t(now - rec->start) < kAcceptRestMs) {
      ++i;
      continue;
    }
    if (rec) {
      rec->resting = false;
      fds_dirty_ = true;
    }
    resting_[i] = resting_.back();
    resting_.pop_back();
  }
}

void C_TcpModule::handle_connect(conn_t c) {
  const uint32_t t0 = platform::GetTickCount();
  tcp_conn* rec = find(c);
  socket_t s = rec->sock;
  void* const ctx = rec->ctx;
  // The connect has failed when poll flagged an error or SO_ERROR is non-zero.
  bool failed = (rec->flags & kError) != 0;
  if (!failed) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) failed = true;
  }
  // The record goes before the callback: the handle is only an identity from here on.
  remove(c);
  if (failed) {
    ::close(s);
    s = -1;
  }
  // On failure the owner gets -1; on success it gets the socket, which no record holds any longer.
  if (owner_)
    owner_->i_onConnect(s, c, ctx);
  else if (s >= 0)
    ::close(s);
  note_slow("\n_connect_handle() use %d\n", t0);
}

void C_TcpModule::handle_data(conn_t c) {
  tcp_conn* rec = find(c);
  const uint8_t flags = rec->flags;
  bool broken = (flags & kError) != 0;
  if (flags & kReadable) {
    // Reads at most kMaxFullReads full buffers per pass so one busy socket cannot starve the rest;
    // a short read ends the burst.
    for (int full_reads = 0;;) {
      uint32_t t = platform::GetTickCount();
      const ssize_t n = recv_some(rec->sock, recv_buf_.get(), kRecvBufferSize);
      note_slow("\nrecv() use %d\n", t);
      if (n == 0) {
        broken = true;  // orderly close by the peer
        break;
      }
      if (n < 0) {
        // Nothing more to read and no error flag, so no break follows.
        if (would_block(errno) && !(flags & kError)) return;
        broken = true;
        break;
      }
      if (owner_) {
        t = platform::GetTickCount();
        const bool keep = owner_->i_onData(c, recv_buf_.get(), uint32_t(n), rec->ctx);
        note_slow("\ni_onData() use %d\n", t);
        rec = find(c);
        if (!rec) return;  // closed by the owner: no break follows
        if (!keep) {
          broken = true;
          break;
        }
      }
      if (size_t(n) < kRecvBufferSize || ++full_reads >= kMaxFullReads) break;
    }
  }
  // A break leaves the record in place until the owner closes it.
  if (!broken) return;
  rec = find(c);
  if (!rec || !owner_) return;
  const uint32_t t = platform::GetTickCount();
  owner_->i_onBreak(c, rec->ctx);
  note_slow("\ni_onBreak() use %d\n", t);
}

void C_TcpModule::handle_timeouts() {
  const uint32_t now = platform::GetTickCount();
  timeout_ids_.clear();
  for (const auto& [id, rec] : conns_) {
    // Only pending connects expire here, and the unsigned subtraction keeps the check right across
    // tick wrap.
    if (rec->kind == 'i' && uint32_t(now - rec->start) >= rec->timeout) timeout_ids_.push_back(id);
  }
  for (const conn_t id : timeout_ids_) {
    tcp_conn* rec = find(id);
    if (!rec) continue;
    const socket_t s = rec->sock;
    void* const ctx = rec->ctx;
    remove(id);
    ::close(s);
    // An expired connect is reported like a failed one, with socket -1 and the same handle.
    if (owner_) owner_->i_onConnect(-1, id, ctx);
  }
  note_slow("\n_handle_conn_timeOut(); use %d\n", now);
}

}  // namespace livepeer
