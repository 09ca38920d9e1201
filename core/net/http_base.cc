/*
 * Runs one HTTP exchange over a single blocking TCP socket. run() opens a socket, splits address_
 * into host, path and port, connects, lets the subclass send its request and reads the head into
 * the 64 KiB receive buffer, going round again with the Location of each 302. collect_body() then
 * joins the body bytes that came with the head to later receives. socket_mutex_ guards the
 * descriptor so that abort() from another thread can shut it down while the owning thread is
 * blocked on it.
 */
#include "net/http_base.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/http_head.h"
#include "platform/log.h"
#include "net/socket_ops.h"
#include "net/url_split.h"

const char http_base::kUserAgent[] =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)\r\n";

http_base::http_base() : receive_buffer_(new char[kReceiveBufferSize]) {}

http_base::~http_base() { close_socket(); }

void http_base::set_address(const std::string& address) {
  address_ = address;
  // run() overwrites address_ with each redirect's Location; the copy keeps the address first set
  // for the too-many-redirects message.
  address_copy_ = address;
}

bool http_base::open_socket() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  // After abort no new socket is made, so neither a retry nor a redirect can start.
  if (aborted_.load()) return false;
  socket_ = socket_ops::open_tcp();
  return socket_ >= 0;
}

void http_base::close_socket() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

void http_base::abort() {
  aborted_.store(true);
  std::lock_guard<std::mutex> lock(socket_mutex_);
  // shutdown, not close: the descriptor stays valid for the blocked thread, whose call returns,
  // and that thread closes it.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool http_base::crack_url() {
  url_parts url;
  if (!url_split(address_, url)) return false;
  host_ = url.host;
  path_ = url.path;
  port_ = url.port;
  return true;
}

bool http_base::connect_host() {
  sockaddr_in target{};
  int error = 0;
  if (!socket_ops::resolve_ipv4(host_, port_, target, error)) {
    platform::debug_printf("index: no address for %s (error %d)\n", host_.c_str(), error);
    return false;
  }
  if (!socket_ops::connect_with_deadline(socket_, target, kTimeoutMs, &aborted_)) return false;
  socket_ops::set_timeouts(socket_, kTimeoutMs, kTimeoutMs);
  // An abort that lands after the connect finished is caught here.
  return !aborted_.load();
}

bool http_base::send_text(const std::string& text) {
  return socket_ops::send_all(socket_, text.data(), text.size());
}

size_t http_base::receive_head() {
  size_t received = 0;
  char* buffer = receive_buffer_.get();
  while (received < kReceiveBufferSize) {
    ssize_t n = ::recv(socket_, buffer + received, kReceiveBufferSize - received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The search restarts 3 bytes before the new data, so a CRLF CRLF split across receives is
    // still found. With 10 bytes ending in "\r\n\r" and then "\n", bytes 7 to 11 are searched.
    size_t from = received < 3 ? 0 : received - 3;
    received += size_t(n);
    if (http_head_end(buffer + from, received - from) != 0) break;
  }
  return received;
}

bool http_base::run() {
  for (int redirects = 0;; ++redirects) {
    if (!open_socket()) return false;
    if (!crack_url()) {
      platform::debug_printf("index: cannot request %s\n", address_.c_str());
      close_socket();
      return false;
    }
    if (!connect_host() || !send_request()) {
      close_socket();
      return false;
    }
    size_t received = receive_head();
    http_head head = parse_http_head(receive_buffer_.get(), received);
    // No bytes at all, from a close or a time-out, fails without a message.
    if (received == 0 || !head.complete) {
      if (received) platform::debug_printf("index: no complete answer from %s\n", host_.c_str());
      close_socket();
      return false;
    }
    status_ = head.status;
    total_length_ = head.total_length;
    has_body_ = head.body_offset != http_head::npos;
    body_offset_ = has_body_ ? head.body_offset : 0;
    // Body bytes already in the buffer. With 500 bytes received and the body at 200, that is 300.
    first_part_ = has_body_ ? received - head.body_offset : 0;
    if (status_ != 302) return true;
    close_socket();
    if (!head.has_location || head.location.empty()) {
      platform::debug_printf("index: 302 without a location from %s\n", host_.c_str());
      return false;
    }
    // The first request has redirects 0, so a 302 on the sixth request fails and at most five
    // redirects are followed.
    if (redirects == kMaxRedirects) {
      platform::debug_printf("index: more than %d redirects from %s\n", kMaxRedirects,
                             address_copy_.c_str());
      return false;
    }
    address_ = head.location;
  }
}

bool http_base::collect_body(std::string& body) {
  body.clear();
  // Any other status, or a head without a body offset, gives an empty body and true.
  if ((status_ != 200 && status_ != 206) || !has_body_) return true;
  const char* part = receive_buffer_.get() + body_offset_;
  size_t size = first_part_;
  for (;;) {
    // A part is added only when all of it fits in 8191 bytes. With a total of 5000, a first part
    // of 3000 and a receive of 2000, the body reaches 5000 and the call returns true. A total
    // above 32 bits is never reached, so receiving goes on until a part would not fit or a receive
    // fails.
    if (size == 0 || body.size() + size <= kMaxBody) {
      body.append(part, size);
      if ((total_length_ >> 32) == 0 && body.size() >= uint32_t(total_length_)) return true;
    } else {
      return true;  // the part would pass the buffer: what came before it is the body
    }
    ssize_t n;
    do {
      n = ::recv(socket_, receive_buffer_.get(), kReceiveBufferSize, 0);
    } while (n < 0 && errno == EINTR);
    // The peer closing, or the receive time-out, before the total is in.
    if (n <= 0) return false;
    part = receive_buffer_.get();
    size = size_t(n);
  }
}
