/*
 * Performs one blocking HEAD request on a non-blocking IPv4 socket. `run` resolves and connects,
 * sends the request, reads the response head, and follows 302 redirects by replacing `address_`.
 * Each wait goes through `wait_socket`, which polls in 100 ms slices so that a cancel from another
 * thread is seen within one slice. Connect, send and receive each get their own deadline of
 * `timeout_ms_`. `socket_mutex_` orders the creation and closing of `socket_` against `cancel`,
 * which shuts the socket down to wake a blocked call; `start` takes no range and answers false.
 */
#include "http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "http_head.h"
#include "platform/log.h"

namespace {

// Requested as both the send and receive buffer size of each socket.
constexpr int kSocketBufferSize = 65536;
constexpr int kPollSliceMs = 100;

const char kRequestFail[] = "ERROR 1: http download initial, analyze_url, connect,request fail:";

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A monotonic clock, so deadlines do not move when the wall clock is changed.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace

http::http() : receive_buffer_(new char[kReceiveBufferSize]) {}

http::~http() { close_socket(); }

void http::set_source(const std::string& address, int64_t file_length) {
  address_ = address;
  // Keeps the first address for the redirect log, since each redirect overwrites `address_`.
  address_copy_ = address;
  // A negative length is stored as 0; `run` later replaces it with the response's Content-Length.
  content_length_ = file_length < 0 ? 0 : uint64_t(file_length);
}

bool http::start(uint32_t, uint32_t, uint32_t, uint32_t) { return false; }

void http::stop() { close_socket(); }

// The flag is set before the lock is taken, so a `connect_to` that has not yet created its socket
// sees it and gives up. `shutdown` rather than `close` leaves the descriptor valid for the thread
// still using it.
void http::cancel() {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void http::close_socket() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

bool http::wait_socket(short events, uint64_t deadline_ms) {
  for (;;) {
    // Checked at every slice, so a cancel is noticed within 100 ms even when the shutdown wakes
    // nothing.
    if (cancelled_.load()) return false;
    uint64_t now = monotonic_ms();
    if (now >= deadline_ms) return false;
    uint64_t left = deadline_ms - now;
    pollfd p{socket_, events, 0};
    // The last slice is cut to the time left: with 30 ms remaining, it polls for 30 ms rather than
    // 100.
    int n = ::poll(&p, 1, left < kPollSliceMs ? int(left) : kPollSliceMs);
    // Any event, an error or hang-up included, counts as ready; the next socket call then reports
    // the failure.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool http::connect_to(const url_parts& url) {
  addrinfo hints{};
  // IPv4 only, and the first address found is the one used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(url.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    platform::debug_printf("ERROR 1_1: http download connect()  gethostbyname fail: error_code=%d",
                           rc);
    if (found) ::freeaddrinfo(found);
    return false;
  }
  sockaddr_in target{};
  std::memcpy(&target, found->ai_addr, sizeof target);
  ::freeaddrinfo(found);
  target.sin_port = htons(url.port);

  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    // Checked under the lock, so a cancel cannot come between this check and the socket's creation
    // unseen.
    if (cancelled_.load()) return false;
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return false;
  }
  int size = kSocketBufferSize;
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // On a non-blocking socket, `connect` usually answers EINPROGRESS. The outcome is then read from
  // SO_ERROR once the socket turns writable.
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!wait_socket(POLLOUT, monotonic_ms() + timeout_ms_)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  return true;
}

bool http::send_all(const std::string& text) {
  // One deadline covers the whole text, not each partial send.
  uint64_t deadline = monotonic_ms() + timeout_ms_;
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!wait_socket(POLLOUT, deadline)) return false;
  }
  return true;
}

size_t http::receive_head() {
  uint64_t deadline = monotonic_ms() + timeout_ms_;
  size_t received = 0;
  while (received < kReceiveBufferSize) {
    ssize_t n = ::recv(socket_, receive_buffer_.get() + received, kReceiveBufferSize - received, 0);
    if (n > 0) {
      // The search starts up to 3 bytes before the new data, so a CR LF CR LF split across two
      // reads is still found.
      size_t from = received < 3 ? 0 : received - 3;
      received += size_t(n);
      if (http_head_end(receive_buffer_.get() + from, received - from) != 0) break;
      continue;
    }
    // The peer closed the stream; whatever arrived so far is returned for parsing.
    if (n == 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (!wait_socket(POLLIN, deadline)) break;
  }
  return received;
}

bool http::run() {
  // Only HEAD is implemented, so without kHead nothing is sent.
  if (!(flags_ & kHead)) return false;
  // `redirects` counts the redirects followed so far: five are followed, and a 302 answering the
  // sixth request ends the run with false.
  for (int redirects = 0;; ++redirects) {
    close_socket();
    if (cancelled_.load()) return false;
    url_parts url;
    if (!url_split(address_, url)) {
      platform::debug_printf("ERROR 1_1: http download analyze_url fail:");
      platform::debug_printf("%s", kRequestFail);
      return false;
    }
    host_ = url.host;
    path_ = url.path;
    port_ = url.port;
    if (!connect_to(url)) {
      close_socket();
      platform::debug_printf("%s", kRequestFail);
      return false;
    }
    std::string request = "HEAD " + path_ +
                          " HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE "
                          "7.0; Windows NT 5.1)\r\nHost: " +
                          host_ + "\r\nConnection: close\r\n\r\n";
    if (!send_all(request)) {
      close_socket();
      platform::debug_printf("%s", kRequestFail);
      return false;
    }
    size_t received = receive_head();
    // The socket is closed before parsing; a redirect opens a new one at the top of the loop.
    close_socket();
    if (received == 0) return false;
    http_head head = parse_http_head(receive_buffer_.get(), received);
    if (!head.complete) {
      platform::debug_printf("http: incomplete response head (%zu bytes) from %s\n", received,
                             address_.c_str());
      return false;
    }
    status_ = head.status;
    content_length_ = head.content_length;
    // Any status other than 302, 404 included, counts as success; the caller reads
    // `status_code()`.
    if (status_ != 302) return true;
    if (!head.has_location || head.location.empty()) {
      platform::debug_printf("http: 302 without a location from %s\n", address_.c_str());
      return false;
    }
    if (redirects == kMaxRedirects) {
      platform::debug_printf("http: more than %d redirects from %s\n", kMaxRedirects,
                             address_copy_.c_str());
      return false;
    }
    address_ = head.location;
  }
}
