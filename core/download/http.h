#pragma once
// One HTTP request over a plain TCP socket: the HEAD that learns a video's length, the statistics
// report, and a GET of a video from an offset (a "start" query parameter) whose body goes to the
// sink in 128 KB units on a thread of its own. Redirects (302) are followed, at most five.
//
// Every connect, send and receive is bounded by a time-out (10 s by default), and cancel() ends a
// blocked request at once from any thread: Linux cannot terminate a thread that waits in a
// socket call, so the owner of a request stops it this way.
//
// A HEAD gives a length only with a 200 (or a 206's total): an error page's length is not the
// video's. Failures go to the failure log when one is set, else straight to the debug output.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/downloader.h"
#include "download/failure_log.h"
#include "net/speed_meter.h"
#include "net/url_split.h"

// What a GET from `start_offset` appends to `path` so that the server starts there: "&start=N" or
// "?start=N" with the low 32 bits of the offset as a signed number; nothing when the path already
// names a start, for a HEAD, or for offset 0.
std::string http_start_suffix(const std::string& path, uint32_t flags, uint64_t start_offset);

class http final : public downloader {
 public:
  static constexpr uint32_t kHead = 4;
  static constexpr uint32_t kGetFrom = 0x10;
  static constexpr uint32_t kDefaultTimeoutMs = 10000;
  static constexpr int kMaxRedirects = 5;
  static constexpr size_t kReceiveBufferSize = 65536;
  static constexpr uint32_t kUnitSize = 131072;
  static constexpr uint32_t kWatchdogMs = 6000;
  // A server that serves an FLV from an offset puts the file's 13-byte header in front.
  static constexpr uint32_t kFlvHeaderSize = 13;

  http();
  // Ends a transfer and waits for its thread.
  ~http();
  http(const http&) = delete;
  http& operator=(const http&) = delete;

  void set_flags(uint32_t flags) { flags_ = flags; }
  void set_timeout_ms(uint32_t ms) { timeout_ms_ = ms; }
  // Before run() or start().
  void set_failure_log(std::shared_ptr<failure_log> log) { log_ = std::move(log); }

  // Sends the request and reads the response head; with kHead the content length becomes the
  // total length (0 unless the status is 200 or 206). True when a response other than 302
  // arrived. A GET keeps its connection open for the body.
  bool run();
  // Safe from any thread, also before or after run(): run() then fails promptly.
  void cancel();
  // One GET of the bytes [offset, offset + size) ("Range: bytes=A-B") on a connection of its own,
  // blocking: true with exactly those bytes in `out` when the server answered them (a 206 from
  // `offset`, or a 200 for a range from 0).
  bool get_range(uint64_t offset, uint32_t size, std::string& out);

  int status_code() const { return status_; }
  uint64_t content_length() const { return content_length_; }
  // The address asked last (a redirect replaces it).
  const std::string& address() const { return address_; }

  // downloader. start, stop and tick are called from one thread.
  void set_source(const std::string& address, int64_t file_length) override;
  void set_sink(recv_handler* sink) override { sink_ = sink; }
  // Stops a transfer, then GETs the video from the offset on a new thread; the length is unused.
  bool start(uint32_t offset_low, uint32_t offset_high, uint32_t length, uint32_t tick) override;
  // Ends the transfer and waits for its thread.
  void stop() override;
  // Ends a transfer whose last accepted unit is more than 6000 ms old; feeds the speed meter.
  void tick(uint32_t tick) override;
  bool idle() override { return !active_.load(); }
  float speed() override { return meter_.rate(); }

 private:
  enum class connect_result { ok, no_address, failed };
  connect_result connect_to(const url_parts& url, int& lookup_error);
  // One failure of the request: to the failure log, or to the debug output without one.
  void fail(const char* kind, const std::string& text);
  bool send_all(const std::string& text);
  // Reads until CRLF CRLF, a full buffer, the end of the stream or the time-out; the byte count.
  size_t receive_head();
  // Waits for `events` on the socket until the deadline (monotonic ms) or a cancel.
  bool wait_socket(short events, uint64_t deadline_ms);
  void close_socket();
  void shutdown_socket();
  void transfer();
  // False when the transfer ends (the sink refused a unit, or the video is complete).
  bool take_body(const char* data, size_t size);
  bool pass_unit();

  std::string address_;
  std::string address_copy_;
  int socket_ = -1;  // written only under socket_mutex_; read by the request's own thread
  std::mutex socket_mutex_;
  std::atomic<bool> cancelled_{false};
  uint16_t port_ = 80;
  std::string host_;
  std::unique_ptr<char[]> receive_buffer_;
  size_t body_offset_ = 0;  // where the body begins in the receive buffer
  std::string path_;
  size_t body_count_ = 0;  // body bytes behind the head in the receive buffer
  recv_handler* sink_ = nullptr;
  uint32_t flags_ = 0;
  std::string range_;  // the Range header's value for get_range, else empty
  int status_ = 0;
  int64_t range_start_ = -1;  // the answer's Content-Range start, -1 without one
  uint64_t start_offset_ = 0;
  uint64_t content_length_ = 0;
  uint64_t received_ = 0;
  uint32_t skip_ = 0;
  std::atomic<bool> active_{false};
  std::unique_ptr<uint8_t[]> unit_;
  uint64_t unit_offset_ = 0;
  uint32_t unit_fill_ = 0;
  std::atomic<uint32_t> last_accepted_tick_{0};
  std::atomic<uint32_t> last_tick_{0};
  speed_meter meter_;
  std::atomic<uint32_t> bytes_since_tick_{0};
  uint32_t timeout_ms_ = kDefaultTimeoutMs;
  std::shared_ptr<failure_log> log_;
  std::thread thread_;
};
