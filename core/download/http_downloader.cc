/*
 * Downloads one byte range per start() on a transfer thread, keeping the connection between runs
 * when it is clean. The owner and the thread share a transfer object through shared_ptr: the owner
 * writes the run's fields while no thread runs. main() then goes through open_connection(), the
 * request, receive_head() and receive_body(), and consume() packs body bytes into units that
 * deliver() hands to the sink under sink_mutex. stop() clears go, shuts the socket down and waits
 * a bounded time for done_cv; a thread that does not finish is detached with its own transfer, and
 * the downloader goes on with a fresh one. After a failed run, start() refuses for kRetryPauseMs.
 */
#include "download/http_downloader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "net/http_head.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "net/socket_ops.h"
#include "net/url_split.h"

namespace {

constexpr uint32_t kConnectTimeoutMs = 10000;
// Either 30 failed receives or 30 receive time-outs' worth of silence ends a run.
constexpr int kFatalFailures = 30;
// Once the run is complete, up to four would-block receives are waited through before the
// connection is given up for closing.
constexpr int kEmptyAfterComplete = 4;

// One failure per silent receive time-out (5 ms). 30 of them are meant as 150 ms, but the kernel
// rounds SO_RCVTIMEO up to its tick (10 ms at HZ=100), so the silence is measured as well.
std::atomic<uint32_t> g_receive_timeout_ms{http_downloader::kReceiveTimeoutMs};

enum class outcome { done, failed, stopped };
// reconnect means a reused connection ended before any byte of the answer came.
enum class head_result { ok, fatal, stopped, reconnect };

}  // namespace

struct http_downloader::transfer {
  // Written by the owner only while no thread runs; the thread reads them.
  recv_handler* sink = nullptr;
  uint64_t file_length = 0;
  uint64_t run_offset = 0;
  uint32_t run_length = 0;
  uint32_t receive_timeout_ms = kReceiveTimeoutMs;

  // stop() clears go under sink_mutex, and deliver() checks it under that same lock, so no unit
  // reaches the sink once stop() has left the lock.
  std::atomic<bool> go{false};
  // This is handed to connect_with_deadline(), which watches it during the connect.
  std::atomic<bool> stopping{false};
  // start() sets this before the thread exists, and main() clears it as the run ends; while it is
  // set, start() refuses.
  std::atomic<bool> running{false};
  std::atomic<uint32_t> bytes_since_tick{0};
  std::atomic<bool> failed{false};
  // This is the tick of the last failure; start() compares it with kRetryPauseMs.
  std::atomic<uint32_t> failed_at{0};

  // Held for every call into the sink; stop clears `go` under it.
  std::mutex sink_mutex;

  // The socket number (written by the thread, shut down by stop) and the current address.
  mutable std::mutex socket_mutex;
  int socket = -1;
  std::string address;

  std::mutex done_mutex;
  std::condition_variable done_cv;
  // Guarded by done_mutex: it is false from start() until main() has finished, and stop() waits
  // for it.
  bool finished = true;

  // The thread's own.
  std::string host;
  std::string path;
  std::unique_ptr<char[]> receive{new char[kReceiveBufferSize]};
  std::unique_ptr<uint8_t[]> unit{new uint8_t[kUnitSize]};
  // The count of bytes held in unit.
  uint32_t fill = 0;
  // The file offset of the first byte in unit.
  uint64_t unit_offset = 0;
  // The run's bytes stored so far, counted against run_length.
  uint32_t received = 0;
  // The bytes of the current answer's body not yet taken, starting from its Content-Length.
  uint64_t body_left = 0;
  // Set when the connection carries a 200 or may still hold unread bytes, so it cannot serve the
  // next request.
  bool close_after_run = false;

  // The run's failures go to the video's failure log (set by the owner while no thread runs), or
  // to the debug output without one.
  std::shared_ptr<failure_log> log;
  // Set true, with release order, when each run of this state ends.
  std::shared_ptr<std::atomic<bool>> run_end_flag;
  void fail(const std::string& kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // main() takes the shared_ptr by value, so a detached thread keeps its transfer alive after the
  // owner has moved to a fresh one.
  static void main(std::shared_ptr<transfer> self);
  outcome run();
  outcome open_connection();
  head_result receive_head(bool reused, size_t& have);
  outcome receive_body(const char* first, size_t first_size);
  // False when the run was stopped.
  bool consume(const char* data, size_t size);
  bool deliver(bool release);
  // For example, a 5 ms receive time-out gives 150 ms.
  uint64_t fatal_silence_ms() const { return uint64_t(kFatalFailures) * receive_timeout_ms; }
  bool complete() const {
    // For example, with run_offset 900, run_length 200 and file_length 1000, the run is complete
    // at received 100.
    return received >= run_length || run_offset + received >= file_length;
  }
  void close_socket();
  std::string current_address() const {
    std::lock_guard<std::mutex> lock(socket_mutex);
    return address;
  }
};

void http_downloader::transfer::main(std::shared_ptr<transfer> self) {
  transfer& t = *self;
  // A stop that comes between start() and the thread's first step gives stopped without any
  // request.
  outcome r = t.go.load() ? t.run() : outcome::stopped;
  if (r == outcome::failed) {
    t.close_socket();
    t.failed_at.store(platform::GetTickCount());
    t.failed.store(true);
    std::lock_guard<std::mutex> lock(t.sink_mutex);
    // On failure the sink gets reset_segment() at the run's offset, unless stop() has already
    // cleared go; sink_mutex keeps this from crossing a stop.
    if (t.go.load() && t.sink)
      t.sink->reset_segment(uint32_t(t.run_offset), uint32_t(t.run_offset >> 32), 0);
  } else if (r == outcome::done && t.close_after_run) {
    // A clean done leaves the connection open for the next start().
    t.close_socket();
  }
  t.running.store(false);
  if (t.run_end_flag) t.run_end_flag->store(true, std::memory_order_release);
  // finished is set last, after running and the run-end flag, so stop() stops waiting only once
  // the thread touches nothing but this lock.
  std::lock_guard<std::mutex> lock(t.done_mutex);
  t.finished = true;
  t.done_cv.notify_all();
}

void http_downloader::transfer::fail(const std::string& kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char text[1024];
  // Lines longer than the 1024-byte buffer are cut short.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (log)
    log->report(kind, text);
  else
    platform::debug_printf("%s", text);
}

void http_downloader::transfer::close_socket() {
  std::lock_guard<std::mutex> lock(socket_mutex);
  if (socket >= 0) {
    ::close(socket);
    socket = -1;
  }
}

outcome http_downloader::transfer::open_connection() {
  std::string target = current_address();
  url_parts url;
  if (!url_split(target, url)) {
    fail("address", "http_downloader: cannot request %s\n", target.c_str());
    return outcome::failed;
  }
  host = url.host;
  path = url.path;
  sockaddr_in addr{};
  int error = 0;
  if (!socket_ops::resolve_ipv4(url.host, url.port, addr, error)) {
    fail("lookup", "http_downloader: no address for %s (error %d)\n", url.host.c_str(), error);
    return outcome::failed;
  }
  int fd = socket_ops::open_tcp();
  if (fd < 0) return outcome::failed;
  {
    // The socket is published under socket_mutex, so stop() can shut it down while the connect or
    // a receive blocks.
    std::lock_guard<std::mutex> lock(socket_mutex);
    socket = fd;
  }
  if (!socket_ops::connect_with_deadline(fd, addr, kConnectTimeoutMs, &stopping)) {
    // A connect ended by stop() is not reported as a failure.
    if (!go.load()) return outcome::stopped;
    fail("connect", "http_downloader: cannot connect to %s:%u\n", url.host.c_str(),
         unsigned(url.port));
    return outcome::failed;
  }
  // With a receive time-out, recv() returns would-block at regular intervals, so the loops keep
  // checking go and counting silence.
  socket_ops::set_timeouts(fd, receive_timeout_ms, 0);
  return outcome::done;
}

outcome http_downloader::transfer::run() {
  bool reconnected = false;
  int redirects = 0;
  for (;;) {
    if (!go.load()) return outcome::stopped;
    // A socket left open by an earlier clean run is reused for this request.
    const bool reused = socket >= 0;
    if (!reused) {
      outcome r = open_connection();
      if (r != outcome::done) return r;
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nRange:bytes=";
    char range[64];
    // The end sent is run_offset + run_length and is inclusive: offset 0 and length 100 ask for
    // bytes 0-100, which is 101 bytes.
    std::snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, int64_t(run_offset),
                  int64_t(run_offset + run_length));
    request += range;
    request += "\r\nAccept: */*\r\nUser-Agent: orvo p2p\r\nHost: " + host +
               "\r\nConnection: Keep-Alive\r\n\r\n";
    if (!socket_ops::send_all(socket, request.data(), request.size())) {
      // errno is saved at once, before fail() or other calls can change it.
      const int e = errno;
      if (!go.load()) return outcome::stopped;
      // The connection was dropped under us: a new one, the same request.
      if ((e == EPIPE || e == ECONNRESET) && !reconnected) {
        close_socket();
        reconnected = true;
        continue;
      }
      fail("send", "http_downloader: sending to %s failed (errno %d)\n", host.c_str(), e);
      return outcome::failed;
    }

    size_t have = 0;
    switch (receive_head(reused, have)) {
      case head_result::ok:
        break;
      case head_result::stopped:
        return outcome::stopped;
      case head_result::reconnect:
        // A kept-alive connection that the server had closed: once more on a fresh one.
        close_socket();
        // Only one reconnect is allowed per run, whether it comes from the send or from the head.
        if (reconnected) return outcome::failed;
        reconnected = true;
        continue;
      case head_result::fatal:
        return outcome::failed;
    }

    http_head head = parse_http_head(receive.get(), have);
    if (head.status == 302) {
      if (!head.has_location || head.location.empty()) {
        fail("redirect", "http_downloader: 302 without a location from %s\n", host.c_str());
        return outcome::failed;
      }
      // The pre-increment allows five redirects; the sixth fails.
      if (++redirects > kMaxRedirects) {
        fail("redirect", "http_downloader: more than %d redirects from %s\n", kMaxRedirects,
             current_address().c_str());
        return outcome::failed;
      }
      close_socket();
      // address is written under socket_mutex because current_address() reads it from the owner's
      // thread.
      std::lock_guard<std::mutex> lock(socket_mutex);
      address = head.location;
      continue;
    }
    // Only bytes that belong at the run's offset are taken: a 206 of this range, or the whole file
    // for a run from 0 (the rest of that body is still on the connection, so it is closed after).
    bool accepted = false;
    if (head.status == 206)
      accepted = head.has_range_start && head.range_start == run_offset;
    else if (head.status == 200)
      accepted = run_offset == 0;
    // Without a Content-Length, body_left would be 0 and nothing could be taken, so such an answer
    // is refused.
    if (accepted && !head.has_content_length) accepted = false;
    if (!accepted) {
      fail("status " + std::to_string(head.status),
           "http_downloader: answer %d to the range from %" PRIu64 " of %s dropped\n", head.status,
           run_offset, current_address().c_str());
      return outcome::failed;
    }
    close_after_run = head.status == 200;
    body_left = head.content_length;
    // The bytes that came behind the head in the same buffer are consumed first.
    return receive_body(receive.get() + head.head_size, have - head.head_size);
  }
}

head_result http_downloader::transfer::receive_head(bool reused, size_t& have) {
  have = 0;
  int failures = 0;
  uint64_t silent_since = socket_ops::monotonic_ms();
  char* buffer = receive.get();
  while (have < kReceiveBufferSize) {
    if (!go.load()) return head_result::stopped;
    ssize_t n = ::recv(socket, buffer + have, kReceiveBufferSize - have, 0);
    if (n > 0) {
      bytes_since_tick.fetch_add(uint32_t(n));
      // The search starts three bytes back, so a CRLF CRLF split across two receives is still
      // found.
      size_t from = have < 3 ? 0 : have - 3;
      have += size_t(n);
      if (http_head_end(buffer + from, have - from) != 0) return head_result::ok;
      // Any received byte resets both the failure count and the silence clock.
      failures = 0;
      silent_since = socket_ops::monotonic_ms();
      continue;
    }
    if (!go.load()) return head_result::stopped;
    if (n == 0) {
      // A reused connection that ends before any byte was closed by the server while idle; run()
      // retries once on a new one.
      if (reused && have == 0) return head_result::reconnect;
      fail("closed", "http_downloader: %s closed the connection before the answer\n", host.c_str());
      return head_result::fatal;
    }
    const int e = errno;
    if (e == EINTR) continue;
    // EBADF or ENOTSOCK means the socket went away under the thread, and this is treated as a
    // stop.
    if (e == EBADF || e == ENOTSOCK) return head_result::stopped;
    if (e == ECONNRESET && reused && have == 0) return head_result::reconnect;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNRESET) {
      // The count and the clock both apply. If the kernel makes each time-out 10 ms instead of 5,
      // 15 failures already span 150 ms, so the clock ends the wait then.
      if (++failures >= kFatalFailures ||
          socket_ops::monotonic_ms() - silent_since >= fatal_silence_ms()) {
        fail("silent", "http_downloader: no answer from %s\n", host.c_str());
        return head_result::fatal;
      }
      continue;
    }
    fail("receive", "http_downloader: receiving from %s failed (errno %d)\n", host.c_str(), e);
    return head_result::fatal;
  }
  // The buffer filled up without the end of the head.
  fail("head too long", "http_downloader: no end of the answer head within %zu bytes from %s\n",
       kReceiveBufferSize, host.c_str());
  return head_result::fatal;
}

outcome http_downloader::transfer::receive_body(const char* first, size_t first_size) {
  // consume() returns false only when the run was stopped.
  if (!consume(first, first_size)) return outcome::stopped;
  int failures = 0;
  int empty = 0;
  uint64_t silent_since = socket_ops::monotonic_ms();
  char* buffer = receive.get();
  for (;;) {
    // A 200 carries the rest of the file, and so may an answer longer than the range asked: such
    // a connection is closed once the run is in rather than drained.
    if (complete() && (body_left == 0 || close_after_run)) return outcome::done;
    // With body_left at or below one unit, the loop keeps reading to drain it, for example the one
    // extra byte of the inclusive range, so the connection can be kept.
    if (complete() && body_left > kUnitSize) {
      close_after_run = true;
      return outcome::done;
    }
    if (!go.load()) return outcome::stopped;
    ssize_t n = ::recv(socket, buffer, kReceiveBufferSize, 0);
    if (n > 0) {
      bytes_since_tick.fetch_add(uint32_t(n));
      failures = 0;
      silent_since = socket_ops::monotonic_ms();
      if (!consume(buffer, size_t(n))) return outcome::stopped;
      continue;
    }
    if (!go.load()) return outcome::stopped;
    // End of stream becomes e = 0, which matches none of the errno checks below.
    const int e = n == 0 ? 0 : errno;
    if (e == EINTR) continue;
    if (e == EBADF || e == ENOTSOCK) return outcome::stopped;
    if (complete()) {
      // Every byte of the run is in; what is left of the answer may still be on its way, and a
      // connection with unread bytes on it cannot carry the next request.
      if (n == 0 || e == ECONNRESET || ++empty >= kEmptyAfterComplete ||
          (e != EAGAIN && e != EWOULDBLOCK)) {
        // The connection is kept only when body_left reaches 0 at the top of the loop; in every
        // other case here it may still hold bytes.
        close_after_run = true;
        return outcome::done;
      }
      continue;
    }
    // End of stream before the run is complete is a failure.
    if (n == 0) {
      fail("closed", "http_downloader: %s closed the connection after %u of %u bytes\n",
           host.c_str(), received, run_length);
      return outcome::failed;
    }
    if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNRESET) {
      if (++failures >= kFatalFailures ||
          socket_ops::monotonic_ms() - silent_since >= fatal_silence_ms()) {
        fail("silent", "http_downloader: %s went silent after %u of %u bytes\n", host.c_str(),
             received, run_length);
        return outcome::failed;
      }
      continue;
    }
    fail("receive", "http_downloader: receiving from %s failed (errno %d)\n", host.c_str(), e);
    return outcome::failed;
  }
}

bool http_downloader::transfer::consume(const char* data, size_t size) {
  // No more than the answer's Content-Length is taken: take = min(size, body_left).
  size_t take = size < body_left ? size : size_t(body_left);
  body_left -= take;
  size_t at = 0;
  while (at < take && !complete()) {
    // room is the least of what the run, the file and the unit still have. For example, with
    // run_length 300000, received 262144, an empty unit and the file's end far away, room is
    // 37856.
    uint64_t room = uint64_t(run_length) - received;
    uint64_t to_end = file_length - (run_offset + received);
    if (to_end < room) room = to_end;
    if (uint64_t(kUnitSize - fill) < room) room = kUnitSize - fill;
    size_t n = take - at < room ? take - at : size_t(room);
    std::memcpy(unit.get() + fill, data + at, n);
    fill += uint32_t(n);
    received += uint32_t(n);
    at += n;
    // A full unit goes out, and so does the partial last unit once the run completes; release is
    // true on the delivery that completes the run.
    if (fill == kUnitSize || (complete() && fill > 0)) {
      if (!deliver(complete())) return false;
    }
  }
  // Bytes past the run (the inclusive end of the range asks for one more) are dropped.
  return true;
}

bool http_downloader::transfer::deliver(bool release) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  // This takes the same lock under which stop() clears go, so after stop() leaves that lock no
  // unit is delivered.
  if (!go.load()) return false;
  if (sink)
    sink->on_data(uint32_t(unit_offset), uint32_t(unit_offset >> 32), unit.get(), release, socket);
  // The offset advances by a whole unit even after the partial last unit; start() sets it again
  // for the next run.
  unit_offset += kUnitSize;
  fill = 0;
  return true;
}

http_downloader::http_downloader() : state_(std::make_shared<transfer>()) {}

http_downloader::~http_downloader() { stop(); }

void http_downloader::set_source(const std::string& address, int64_t file_length) {
  file_length_ = file_length < 0 ? 0 : uint64_t(file_length);
  address_copy_ = address;
  state_->file_length = file_length_;
  std::lock_guard<std::mutex> lock(state_->socket_mutex);
  state_->address = address;
}

void http_downloader::set_sink(recv_handler* sink) {
  sink_ = sink;
  state_->sink = sink;
}

void http_downloader::set_failure_log(std::shared_ptr<failure_log> log) {
  state_->log = std::move(log);
}

void http_downloader::set_run_end_flag(std::shared_ptr<std::atomic<bool>> flag) {
  state_->run_end_flag = std::move(flag);
}

std::string http_downloader::address() const { return state_->current_address(); }

bool http_downloader::running() const { return state_->running.load(); }

bool http_downloader::start(uint32_t offset_low, uint32_t offset_high, uint32_t length,
                            uint32_t) {
  transfer& t = *state_;
  if (t.running.load()) return false;
  // The unsigned subtraction keeps the pause right when the tick counter wraps.
  if (t.failed.load() && platform::GetTickCount() - t.failed_at.load() < kRetryPauseMs)
    return false;
  // Since running is false, the previous thread has ended or is about to, and the join collects
  // it.
  if (thread_.joinable()) thread_.join();  // the previous run has ended
  address_copy_ = t.current_address();
  flags_ |= kRequestFlag;
  t.run_offset = (uint64_t(offset_high) << 32) | offset_low;
  t.run_length = length;
  // The receive time-out is read once per run, so set_receive_timeout_ms() takes effect at the
  // next start() of every downloader.
  t.receive_timeout_ms = g_receive_timeout_ms.load();
  t.received = 0;
  t.fill = 0;
  t.unit_offset = t.run_offset;
  t.body_left = 0;
  t.close_after_run = false;
  t.failed.store(false);
  t.stopping.store(false);
  // go, running and finished are all set before the thread is created, so a stop() right after
  // start() finds a run to end and waits for it.
  t.go.store(true);
  t.running.store(true);
  {
    std::lock_guard<std::mutex> lock(t.done_mutex);
    t.finished = false;
  }
  try {
    thread_ = std::thread(&transfer::main, state_);
  } catch (const std::system_error& e) {
    platform::debug_printf("http_downloader: no transfer thread: %s\n", e.what());
    t.go.store(false);
    t.running.store(false);
    std::lock_guard<std::mutex> lock(t.done_mutex);
    t.finished = true;
    return false;
  }
  return true;
}

void http_downloader::stop() {
  transfer& t = *state_;
  {
    std::lock_guard<std::mutex> lock(t.sink_mutex);
    t.go.store(false);
    t.stopping.store(true);
  }
  {
    std::lock_guard<std::mutex> lock(t.socket_mutex);
    // shutdown wakes a blocked connect, send or recv; the descriptor is closed by the thread or
    // after the join.
    if (t.socket >= 0) ::shutdown(t.socket, SHUT_RDWR);
  }
  bool ended;
  {
    std::unique_lock<std::mutex> lock(t.done_mutex);
    // This waits at most kStopWaitMs for main() to set finished.
    ended = t.done_cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                               [&t] { return t.finished; });
  }
  if (ended) {
    if (thread_.joinable()) thread_.join();
    // After a stop the connection is closed, so the next start() opens a new one.
    t.close_socket();
    t.running.store(false);
    return;
  }
  // The thread is stuck outside the socket (a name lookup): it keeps the old state and ends on its
  // own; this source goes on with a fresh one.
  platform::debug_printf("http_downloader: the transfer from %s did not end within %u ms\n",
                         t.current_address().c_str(), kStopWaitMs);
  thread_.detach();
  // The detached thread holds its own pointer to the old state, so the sink, log, flag, length and
  // address are copied into the fresh one.
  auto fresh = std::make_shared<transfer>();
  fresh->sink = sink_;
  fresh->log = t.log;
  fresh->run_end_flag = t.run_end_flag;
  fresh->file_length = file_length_;
  fresh->address = t.current_address();
  state_ = std::move(fresh);
}

void http_downloader::set_receive_timeout_ms(uint32_t ms) {
  // A value of 0 restores kReceiveTimeoutMs.
  g_receive_timeout_ms.store(ms ? ms : kReceiveTimeoutMs);
}

void http_downloader::tick(uint32_t tick) {
  // The bytes counted by the current state's thread go to the meter, and the counter starts again
  // from zero.
  meter_.push(state_->bytes_since_tick.exchange(0), tick);
}
