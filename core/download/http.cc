/*
 * Runs HTTP requests over a non-blocking TCP socket. run() resolves the host, connects, sends a
 * HEAD or GET and reads the response head into receive_buffer_; on a 302 it replaces address_ and
 * tries again. start() puts transfer() on its own thread, which runs a GET from start_offset_;
 * take_body() packs the body into fixed-size units and pass_unit() hands each one to the sink.
 * cancel() and the watchdog in tick() reach a blocked request by shutting the socket down under
 * socket_mutex_, and wait_socket() polls in short slices so that it sees cancelled_. get_range()
 * reuses run() with a Range header and reads that body itself.
 */
#include "download/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/http_head.h"
#include "platform/log.h"
#include "net/socket_ops.h"

namespace {

// poll() waits in slices of this length, so a cancel is noticed within about 100 ms even when the
// deadline is far off.
constexpr int kPollSliceMs = 100;

const char kRequestFail[] = "ERROR 1: http download initial, analyze_url, connect,request fail:";
const char kReceiveFail[] = "ERROR 4: http download  get() receive data fail:";
const char kUserAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)\r\n";

}  // namespace

std::string http_start_suffix(const std::string& path, uint32_t flags, uint64_t start_offset) {
  // For example, with kGetFrom set and offset 5000, "/v.flv" gives "?start=5000" and "/v?id=1"
  // gives "&start=5000". "/v?id=1&start=9" gives nothing.
  if ((flags & http::kHead) || !(flags & http::kGetFrom) || start_offset == 0) return "";
  // Only the low word of the offset is kept, so 0x100000005 prints "5", and low words from
  // 0x80000000 up print as negative numbers.
  const std::string value = std::to_string(int32_t(uint32_t(start_offset)));
  if (path.find('?') != std::string::npos) {
    if (path.find("?start=") == std::string::npos && path.find("&start=") == std::string::npos)
      return "&start=" + value;
    return "";
  }
  return "?start=" + value;
}

http::http() : receive_buffer_(new char[kReceiveBufferSize]) {}

http::~http() {
  stop();
  close_socket();
}

void http::set_source(const std::string& address, int64_t file_length) {
  address_ = address;
  address_copy_ = address;
  content_length_ = file_length < 0 ? 0 : uint64_t(file_length);
}

bool http::start(uint32_t offset_low, uint32_t offset_high, uint32_t, uint32_t tick) {
  stop();
  // This is cleared after stop() has joined the old thread, so the cancel that ended the previous
  // transfer does not end the new one.
  cancelled_.store(false);
  // Both ticks start at the caller's tick, so the watchdog in tick() measures from this start and
  // not from a unit of an earlier transfer.
  last_accepted_tick_.store(tick);
  last_tick_.store(tick);
  start_offset_ = (uint64_t(offset_high) << 32) | offset_low;
  unit_offset_ = start_offset_;
  unit_fill_ = 0;
  received_ = 0;
  body_count_ = 0;
  bytes_since_tick_.store(0);
  // The unit buffer is allocated on the first start and reused by later ones.
  if (!unit_) unit_.reset(new uint8_t[kUnitSize]);
  active_.store(true);
  // stop() above has joined any previous thread, so thread_ is not joinable here and each start
  // gets a fresh transfer thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { transfer(); });
  return true;
}

void http::stop() {
  cancel();
  // The join comes before close_socket(), so the descriptor stays open while the thread may still
  // use it. The cancel above has already shut the socket down, so the thread stops waiting at
  // once.
  if (thread_.joinable()) thread_.join();
  close_socket();
  active_.store(false);
}

void http::tick(uint32_t tick) {
  last_tick_.store(tick);
  // For example, with the last unit accepted at tick 1000 and a tick of 7001, 6001 > 6000, so the
  // socket is shut down and the transfer's next receive fails.
  if (active_.load() && tick - last_accepted_tick_.load() > kWatchdogMs) shutdown_socket();
  // The bytes the transfer thread counted since the last tick go to the meter, and the counter
  // starts again from zero.
  meter_.push(bytes_since_tick_.exchange(0), tick);
}

void http::cancel() {
  cancelled_.store(true);
  shutdown_socket();
}

void http::shutdown_socket() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  // shutdown, unlike close, keeps the descriptor number valid for a thread blocked on it; that
  // thread then sees an error or the end of the stream.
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
    // This is checked every slice, so a cancel ends the wait within kPollSliceMs.
    if (cancelled_.load()) return false;
    uint64_t now = socket_ops::monotonic_ms();
    if (now >= deadline_ms) return false;
    uint64_t left = deadline_ms - now;
    pollfd p{socket_, events, 0};
    int n = ::poll(&p, 1, left < kPollSliceMs ? int(left) : kPollSliceMs);
    if (n > 0) return true;
    // An expired slice (0) or EINTR loops back to check the cancel flag and the deadline again.
    if (n < 0 && errno != EINTR) return false;
  }
}

http::connect_result http::connect_to(const url_parts& url, int& lookup_error) {
  sockaddr_in target{};
  if (!socket_ops::resolve_ipv4(url.host, url.port, target, lookup_error))
    return connect_result::no_address;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    // The cancel is checked under the mutex that shutdown_socket() takes. A cancel therefore
    // either comes first and prevents the open, or comes later and finds a socket to shut down.
    if (cancelled_.load()) return connect_result::failed;
    socket_ = socket_ops::open_tcp();
    if (socket_ < 0) return connect_result::failed;
  }
  // connect_with_deadline() also watches cancelled_, so a cancel during the connect ends it.
  if (!socket_ops::connect_with_deadline(socket_, target, timeout_ms_, &cancelled_))
    return connect_result::failed;
  // The request's own waits poll with the time-out.
  int flags = ::fcntl(socket_, F_GETFL);
  if (flags >= 0 && ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == 0) return connect_result::ok;
  return connect_result::failed;
}

void http::fail(const char* kind, const std::string& text) {
  // A request its owner cancelled has not failed.
  if (cancelled_.load()) return;
  // The failure log groups repeats of a kind; without a log, every failure is written.
  if (log_)
    log_->report(kind, text);
  else
    platform::debug_printf("%s", text.c_str());
}

bool http::send_all(const std::string& text) {
  // One deadline covers the whole request, not each send.
  uint64_t deadline = socket_ops::monotonic_ms() + timeout_ms_;
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    // A would-block error means the send buffer is full: wait for room until the deadline.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!wait_socket(POLLOUT, deadline)) return false;
  }
  return true;
}

size_t http::receive_head() {
  uint64_t deadline = socket_ops::monotonic_ms() + timeout_ms_;
  size_t received = 0;
  while (received < kReceiveBufferSize) {
    ssize_t n = ::recv(socket_, receive_buffer_.get() + received, kReceiveBufferSize - received, 0);
    if (n > 0) {
      bytes_since_tick_.fetch_add(uint32_t(n));
      // The search starts three bytes back, so a CRLF CRLF split across receives, such as "\r\n\r"
      // followed by "\n", is still found.
      size_t from = received < 3 ? 0 : received - 3;
      received += size_t(n);
      if (http_head_end(receive_buffer_.get() + from, received - from) != 0) break;
      continue;
    }
    // On end of stream or a hard error, whatever has arrived is returned, and run() judges it by
    // the count and the parse.
    if (n == 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (!wait_socket(POLLIN, deadline)) break;
  }
  return received;
}

bool http::run() {
  const bool head_request = (flags_ & kHead) != 0;
  body_count_ = 0;
  // redirects counts the 302s followed. With kMaxRedirects at 5, five are followed and the sixth
  // fails.
  for (int redirects = 0;; ++redirects) {
    // Each pass starts on a new connection; a 302's connection is closed before the next address
    // is tried.
    close_socket();
    if (cancelled_.load()) return false;
    url_parts url;
    if (!url_split(address_, url)) {
      fail("address", std::string("ERROR 1_1: http download analyze_url fail:\n") + kRequestFail);
      return false;
    }
    host_ = url.host;
    path_ = url.path;
    port_ = url.port;
    int lookup_error = 0;
    connect_result connected = connect_to(url, lookup_error);
    if (connected != connect_result::ok) {
      close_socket();
      if (connected == connect_result::no_address)
        fail("lookup", "ERROR 1_1: http download connect()  gethostbyname fail: error_code=" +
                           std::to_string(lookup_error) + "\n" + kRequestFail);
      else
        fail("connect", kRequestFail);
      return false;
    }
    // The start suffix is added only to a GET with kGetFrom and a nonzero offset; get_range()
    // clears flags_, so its Range header alone picks the bytes.
    const std::string target = path_ + http_start_suffix(path_, flags_, start_offset_);
    std::string request = (head_request ? "HEAD " : "GET ") + target + " HTTP/1.1\r\nAccept: */*\r\n" +
                          kUserAgent + "Host: " + host_ + "\r\nConnection: " +
                          (head_request || !range_.empty() ? "close" : "Keep-Alive") + "\r\n" +
                          (range_.empty() ? "" : "Range: " + range_ + "\r\n") + "\r\n";
    if (!send_all(request)) {
      close_socket();
      fail("send", kRequestFail);
      return false;
    }
    size_t received = receive_head();
    // A HEAD has no body, so its connection is closed as soon as the head is read.
    if (head_request) close_socket();
    if (received == 0) {
      close_socket();
      fail("no answer", "http: no answer from " + address_);
      return false;
    }
    // When receive_head() ends without CRLF CRLF, the parse is expected to report an incomplete
    // head, which is refused below.
    http_head head = parse_http_head(receive_buffer_.get(), received);
    if (!head.complete) {
      close_socket();
      fail("incomplete head", "http: incomplete response head (" + std::to_string(received) +
                                  " bytes) from " + address_);
      return false;
    }
    status_ = head.status;
    range_start_ = head.has_range_start ? int64_t(head.range_start) : -1;
    // Only a HEAD replaces the length given by set_source(); a GET keeps it as the end of the
    // transfer.
    if (head_request) content_length_ = head.total_length;
    if (status_ != 302) {
      // Bytes read past the head belong to the body. They stay in receive_buffer_, and transfer()
      // or get_range() takes them before reading more.
      if (head.body_offset != http_head::npos) {
        body_offset_ = head.body_offset;
        body_count_ = received - head.body_offset;
      }
      return true;
    }
    close_socket();
    if (!head.has_location || head.location.empty()) {
      fail("redirect", "http: 302 without a location from " + address_);
      return false;
    }
    if (redirects == kMaxRedirects) {
      fail("redirect",
           "http: more than " + std::to_string(kMaxRedirects) + " redirects from " + address_copy_);
      return false;
    }
    // The next pass resolves the new location, while address_copy_ keeps the first address for
    // messages.
    address_ = head.location;
  }
}

bool http::get_range(uint64_t offset, uint32_t size, std::string& out) {
  out.clear();
  if (size == 0) return false;
  flags_ = 0;
  // The end of the range is inclusive: offset 1000 and size 500 give "bytes=1000-1499".
  range_ = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1);
  const bool answered = run();
  // range_ is cleared so that a later run() or transfer() does not send the header.
  range_.clear();
  if (!answered) return false;
  // A 200 carries the whole file, whose first bytes are this range only when the range starts at
  // 0.
  const bool ours = (status_ == 206 && range_start_ == int64_t(offset)) ||
                    (status_ == 200 && offset == 0);
  if (!ours) {
    close_socket();
    fail("status",
         "http: answer " + std::to_string(status_) + " to the range from " +
             std::to_string(offset) + " of " + address_ + "\n");
    return false;
  }
  // Body bytes that came with the head and lie beyond size are dropped.
  out.assign(receive_buffer_.get() + body_offset_, std::min<size_t>(body_count_, size));
  const uint64_t deadline = socket_ops::monotonic_ms() + timeout_ms_;
  while (out.size() < size) {
    ssize_t n = ::recv(socket_, receive_buffer_.get(), kReceiveBufferSize, 0);
    if (n > 0) {
      out.append(receive_buffer_.get(), std::min<size_t>(size_t(n), size - out.size()));
      continue;
    }
    // Only would-block errors and EINTR wait for more. End of stream, other errors or the deadline
    // leave out short.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
        wait_socket(POLLIN, deadline))
      continue;
    break;
  }
  // The connection is never reused here, because the rest of a 200 body may still be on it.
  close_socket();
  if (out.size() == size) return true;
  fail("receive", "http: " + std::to_string(out.size()) + " of the " + std::to_string(size) +
                      " bytes from " + std::to_string(offset) + " came from " + address_ + "\n");
  return false;
}

void http::transfer() {
  // A transfer is always a GET with the start parameter, whatever flags were set before.
  flags_ = (flags_ & ~kHead) | kGetFrom;
  // From a nonzero offset the server sends the FLV header first. Skipping those 13 bytes means the
  // sink's units line up with start_offset_.
  skip_ = start_offset_ != 0 ? kFlvHeaderSize : 0;
  bool go_on = run() && (status_ == 200 || status_ == 206);
  if (go_on && body_count_) go_on = take_body(receive_buffer_.get() + body_offset_, body_count_);
  // The loop runs until start_offset_ plus the bytes taken reaches content_length_, or until
  // take_body() returns false.
  while (go_on && start_offset_ + received_ < content_length_) {
    ssize_t n = ::recv(socket_, receive_buffer_.get(), kReceiveBufferSize, 0);
    if (n > 0) {
      bytes_since_tick_.fetch_add(uint32_t(n));
      go_on = take_body(receive_buffer_.get(), size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
        wait_socket(POLLIN, socket_ops::monotonic_ms() + timeout_ms_))
      continue;
    // This is reached on end of stream, a hard error or a time-out with no data; fail() writes
    // nothing for a cancelled request.
    fail("receive", kReceiveFail);
    break;
  }
  close_socket();
  active_.store(false);
}

bool http::take_body(const char* data, size_t size) {
  if (skip_) {
    // The header skip can span several receives: with 5 bytes of a 13-byte skip arriving, 8 remain
    // for the next call.
    size_t n = size < skip_ ? size : skip_;
    skip_ -= uint32_t(n);
    data += n;
    size -= n;
  }
  while (size > 0 && start_offset_ + received_ < content_length_) {
    uint64_t room = content_length_ - (start_offset_ + received_);
    // room is the smaller of what the file still needs and the space left in the unit. For
    // example, with unit_fill_ at 131000 and 2000 bytes to the end of the file, room is 72.
    if (uint64_t(kUnitSize - unit_fill_) < room) room = kUnitSize - unit_fill_;
    size_t n = size < room ? size : size_t(room);
    std::memcpy(unit_.get() + unit_fill_, data, n);
    unit_fill_ += uint32_t(n);
    received_ += n;
    data += n;
    size -= n;
    if (unit_fill_ == kUnitSize && !pass_unit()) return false;
  }
  // At the end of the file, a partly filled last unit is still handed over, and false ends the
  // transfer.
  if (start_offset_ + received_ >= content_length_) {
    if (unit_fill_ > 0) pass_unit();
    return false;
  }
  return true;
}

bool http::pass_unit() {
  // With no sink, every unit counts as accepted.
  bool accepted = sink_ ? sink_->on_data(uint32_t(unit_offset_), uint32_t(unit_offset_ >> 32),
                                         unit_.get(), false, 0)
                        : true;
  // unit_offset_ always advances by a whole unit, so each unit's offset is start_offset_ plus a
  // multiple of kUnitSize.
  unit_offset_ += kUnitSize;
  unit_fill_ = 0;
  // Only accepted units move the watchdog's reference tick; the tick recorded is the last one that
  // tick() stored.
  if (accepted) last_accepted_tick_.store(last_tick_.load());
  return accepted;
}
