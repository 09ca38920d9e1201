/*
 * Runs the local HTTP listener on loopback. The constructor binds the socket and starts two
 * threads: reader collects request heads from every connection in one poll loop and queues parsed
 * ones under mutex_, and hander pops that queue and passes each socket to the observer outside the
 * lock. stop sets stopping_, wakes the reader through the pipe and the hander through changed_,
 * then joins both. Sockets still being read or still queued are closed, while handed-over sockets
 * are left to the observer.
 */
#include "proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"

namespace proxy_stand_in {
namespace {

// These answers go out just before closing a connection that never reaches the observer: 400 for
// malformed, oversized or too slow heads, and 503 while no observer is set.
const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kUnavailable[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

int proxy::port_from_environment() {
  const char* v = std::getenv("ORVO_PROXY_PORT");
  if (!v || !*v) return kDefaultPort;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  // Anything but a full decimal in 0..65535 falls back to the default, so "80x" or "-1" gives
  // 19528; "0" is kept and means any free port.
  if (*end || p < 0 || p > 65535) return kDefaultPort;
  return int(p);
}

proxy::proxy(int port) {
  // A failed pipe leaves both ends at -1; poll ignores that entry and stop skips the write, so the
  // reader then notices stopping_ only through its poll timeout of at most 1000 ms.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof a;
    // getsockname reads back the port the kernel picked, so a requested port 0 ends up as the real
    // port in port_.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      listener_ = fd;
      port_ = ntohs(a.sin_port);
    } else {
      ::close(fd);
    }
  }
  // The threads start even when the listener failed; poll ignores the -1 listener, so the reader
  // then waits only on the pipe and its timeout.
  reader_thread_ = std::thread(&proxy::reader, this);
  hander_thread_ = std::thread(&proxy::hander, this);
}

proxy::~proxy() { stop(); }

void proxy::add_observer(observer* o) { observer_.store(o); }

void proxy::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopped_ makes any later stop, such as the destructor's after an explicit call, return at
    // once.
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    changed_.notify_all();
  }
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (reader_thread_.joinable()) reader_thread_.join();
  // Returns once the call in progress, if any, has returned; the queue's sockets were never
  // handed over and are closed there.
  if (hander_thread_.joinable()) hander_thread_.join();
  // The pipe is closed only after both joins, because the reader polls wake_[0] until it exits.
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void proxy::refuse(int fd, const char* answer) {
  (void)!::send(fd, answer, strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

void proxy::accept_all() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Beyond kMaxReading connections still sending heads, new ones are closed without an answer.
    if (reading_.size() >= kMaxReading) {
      ::close(fd);
      continue;
    }
    // operator[] creates the entry; since is the accept tick that the head deadline counts from.
    reading_[fd].since = platform::GetTickCount();
  }
}

bool proxy::read_some(int fd, reading& r) {
  char buf[4096];
  for (;;) {
    // At most one byte past kMaxHead is read, so received never exceeds 8193 bytes and an
    // oversized head is detected without buffering more.
    size_t room = kMaxHead + 1 - r.received.size();
    ssize_t n = ::recv(fd, buf, room < sizeof buf ? room : sizeof buf, 0);
    if (n == 0) {  // gone before the head was complete
      ::close(fd);
      return true;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
      ::close(fd);
      return true;
    }
    // The scan restarts three bytes back so a blank line split across reads, such as "\r\n\r" and
    // then "\n", is still found.
    size_t scanned = r.received.size() > 3 ? r.received.size() - 3 : 0;
    r.received.append(buf, size_t(n));
    size_t end = head_end(std::string_view(r.received).substr(scanned));
    if (end) end += scanned;
    if (!end) {
      if (r.received.size() > kMaxHead) {
        refuse(fd, kBadRequest);
        return true;
      }
      continue;
    }
    request req;
    // Bytes after the blank line are dropped; only the head is parsed.
    if (end > kMaxHead || !parse_request_head(std::string_view(r.received).substr(0, end), req)) {
      refuse(fd, kBadRequest);
      return true;
    }
    // With no observer the client gets 503 here before anything is queued; hander checks the
    // observer again when it dequeues.
    if (!observer_.load()) {
      refuse(fd, kUnavailable);
      return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Once queued, the queue owns the fd; returning true removes it from reading_ without closing
    // it.
    queue_.push_back({fd, std::move(req)});
    changed_.notify_all();
    return true;
  }
}

void proxy::reader() {
  std::vector<pollfd> fds;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (auto& [fd, r] : reading_) fds.push_back({fd, POLLIN, 0});
    // Wake in time for the oldest head's deadline.
    uint32_t now = platform::GetTickCount();
    // For example, a head accepted 4200 ms ago leaves 800 ms, so poll waits 800 instead of 1000; a
    // head past its deadline gives 0.
    int timeout = 1000;
    for (auto& [fd, r] : reading_) {
      // Unsigned subtraction keeps the age right across tick wraparound: since 4294967000 and now
      // 200 give 496.
      uint32_t age = now - r.since;
      int left = age >= kHeadTimeoutMs ? 0 : int(kHeadTimeoutMs - age);
      if (left < timeout) timeout = left;
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = reading_.find(fds[i].fd);
      if (it != reading_.end() && read_some(it->first, it->second)) reading_.erase(it);
    }
    // Accepting comes after the read loop, so new fds are absent from this round's fds and are
    // first polled in the next round.
    if (listener_ >= 0 && (fds[1].revents & POLLIN)) accept_all();
    now = platform::GetTickCount();
    for (auto it = reading_.begin(); it != reading_.end();) {
      // The deadline is checked after reading, so a head that completes in this same round is
      // handed over rather than refused.
      if (uint32_t(now - it->second.since) >= kHeadTimeoutMs) {
        refuse(it->first, kBadRequest);
        it = reading_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Stopping: the listener and every connection not handed over go.
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  for (auto& [fd, r] : reading_) ::close(fd);
  reading_.clear();
}

void proxy::hander() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Stopping wins over a non-empty queue: the queued sockets are closed below and never handed
    // over.
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    handover h = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released during on_request so the reader can keep queueing and stop can set
    // stopping_ while a call blocks.
    lock.unlock();
    observer* o = observer_.load();
    if (o) o->on_request(h.socket, h.req.url.c_str(), h.req.offset, 0);
    else refuse(h.socket, kUnavailable);
    lock.lock();
  }
  for (handover& h : queue_) ::close(h.socket);
  queue_.clear();
}

}  // namespace proxy_stand_in
