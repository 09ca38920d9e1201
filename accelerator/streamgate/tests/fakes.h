#pragma once
// Stand-ins around the stream server in its tests: an engine that serves videos from memory and
// records every call, a proxy and a port mapper that record, a settable tick clock, and real
// loopback socket pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_base.h"
#include "platform/clock.h"
#include "proxy_base.h"
#include "upnp.h"

namespace gate_test {

// Waits for `pred` at most `ms` milliseconds (real time).
inline bool eventually(const std::function<bool()>& pred, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class FakeEngine : public core_base {
 public:
  struct video {
    std::string bytes;
    int64_t length = 0;          // what get_length answers
    size_t chunk = SIZE_MAX;     // at most this many bytes per read
  };
  struct read_call {
    std::string url;
    uint32_t offset;
    int seek;
  };

  void put(const std::string& url, std::string bytes, size_t chunk = SIZE_MAX) {
    std::lock_guard<std::mutex> l(mu);
    video& v = videos[url];
    v.length = int64_t(bytes.size());
    v.bytes = std::move(bytes);
    v.chunk = chunk;
  }
  void set_length(const std::string& url, int64_t length) {
    std::lock_guard<std::mutex> l(mu);
    videos[url].length = length;
  }
  // add_download blocks until release_add() when set.
  void block_adds() { add_blocked = true; }
  void release_add() {
    std::lock_guard<std::mutex> l(mu);
    add_blocked = false;
    cv.notify_all();
  }
  // get_status, which the server calls without its lock, blocks until release_status() when set.
  void block_status() { status_blocked = true; }
  void release_status() {
    std::lock_guard<std::mutex> l(mu);
    status_blocked = false;
    cv.notify_all();
  }

  bool start(const char* f) override {
    std::lock_guard<std::mutex> l(mu);
    ++starts;
    folder = f ? f : "";
    return true;
  }
  void shutdown() override {}
  void stop() override {}
  void add_download(const char* address, const char* name) override {
    std::unique_lock<std::mutex> l(mu);
    ++calls_in_progress;
    added.emplace_back(address, name);
    cv.wait(l, [this] { return !add_blocked.load(); });
    --calls_in_progress;
  }
  int remove_download(const char* address) override {
    std::lock_guard<std::mutex> l(mu);
    removed.push_back(address);
    after_add_call();
    return 0;
  }
  void get_address(int* ip, short* port) override {
    after_add_call();
    *ip = int(inet_addr("192.168.1.5"));
    *port = short(uint16_t(35681));
  }
  int read(const char* address, uint32_t offset_low, uint32_t offset_high, char* buffer, int size,
           int seek) override {
    std::lock_guard<std::mutex> l(mu);
    after_add_call();
    reads.push_back({address, offset_low, seek});
    auto it = videos.find(address);
    if (it == videos.end() || offset_high != 0 || offset_low >= it->second.bytes.size()) return 0;
    size_t n = std::min({size_t(size), it->second.chunk, it->second.bytes.size() - offset_low});
    memcpy(buffer, it->second.bytes.data() + offset_low, n);
    return int(n);
  }
  int64_t get_length(const char* address) override {
    std::lock_guard<std::mutex> l(mu);
    after_add_call();
    auto it = videos.find(address);
    return it == videos.end() ? 0 : it->second.length;
  }
  void get_status(status* out) override {
    std::unique_lock<std::mutex> l(mu);
    after_add_call();
    ++status_calls;
    ++status_in_progress;
    cv.wait(l, [this] { return !status_blocked.load(); });
    --status_in_progress;
    out->http_accelerator_count = uint32_t(status_calls);
  }
  void release() override {}
  void set_status_view(IStatusView*) override {}
  void set_data_vault(DataVault*) override {}
  int64_t set_context(void* c) override { return int64_t(reinterpret_cast<intptr_t>(c)); }
  void find_download(const char*) override {}

  // Thread-safe views.
  template <class F>
  auto with(F f) {
    std::lock_guard<std::mutex> l(mu);
    return f(*this);
  }
  size_t removed_count(const std::string& url) {
    return with([&](FakeEngine& e) { return size_t(std::count(e.removed.begin(), e.removed.end(), url)); });
  }
  size_t read_count() { return with([](FakeEngine& e) { return e.reads.size(); }); }
  int status_count() { return with([](FakeEngine& e) { return e.status_calls; }); }
  // True when the last `n` reads of `url` all asked for the same offset (the player is stalled).
  bool stuck(const std::string& url, size_t n) {
    return with([&](FakeEngine& e) {
      std::vector<uint32_t> offs;
      for (auto it = e.reads.rbegin(); it != e.reads.rend() && offs.size() < n; ++it)
        if (it->url == url) offs.push_back(it->offset);
      return offs.size() == n && std::all_of(offs.begin(), offs.end(), [&](uint32_t o) { return o == offs[0]; });
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, video> videos;
  std::vector<std::pair<std::string, std::string>> added;
  std::vector<std::string> removed;
  std::vector<read_call> reads;
  int status_calls = 0;
  int starts = 0;
  std::string folder;
  std::atomic<bool> add_blocked{false};
  int calls_in_progress = 0;
  std::atomic<bool> status_blocked{false};
  int status_in_progress = 0;
  std::atomic<int> calls{0};  // every call but add_download
  void after_add_call() { ++calls; }
};

// Records the mapper's and the proxy's calls in one order; outlives both.
struct MapperLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> destroyed{false};
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

class FakeProxy : public proxy_base {
 public:
  explicit FakeProxy(MapperLog* events) : events_(events) {}
  void add_observer(observer* o) override {
    obs = o;
    events_->add("proxy add_observer");
  }
  void stop() override {
    ++stops;
    events_->add("proxy stop");
  }
  std::atomic<observer*> obs{nullptr};
  std::atomic<int> stops{0};

 private:
  MapperLog* events_;
};

class RecordingMapper : public port_mapping {
 public:
  explicit RecordingMapper(MapperLog* log) : log_(log) {}
  ~RecordingMapper() override { log_->destroyed = true; }
  void start_mapping(uint32_t ip, uint16_t port) override {
    in_addr a{};
    a.s_addr = ip;
    log_->add(std::string("start ") + inet_ntoa(a) + " " + std::to_string(port));
  }
  void remove_mapping() override { log_->add("remove"); }

 private:
  MapperLog* log_;
};

// A tick the test sets; Unix time and sleeps stay real.
class TickClock : public platform::Clock {
 public:
  explicit TickClock(uint32_t start) : tick_(start) { platform::set_clock(this); }
  ~TickClock() override { platform::set_clock(nullptr); }
  void set(uint32_t t) { tick_ = t; }
  uint32_t tick_ms() override { return tick_.load(); }
  int64_t unix_seconds() override { return platform::system_clock().unix_seconds(); }
  void sleep_ms(uint32_t ms) override { platform::system_clock().sleep_ms(ms); }

 private:
  std::atomic<uint32_t> tick_;
};

// A connected loopback pair: the client end (blocking) and the server end (non-blocking), as the
// proxy hands it over. Small buffers make a player that does not read stall quickly.
struct SocketPair {
  int client = -1;
  int server = -1;
};

inline SocketPair socket_pair(int buffer = 0) {
  SocketPair p;
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 4);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  p.client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (buffer) ::setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  p.server = ::accept(l, nullptr, nullptr);
  if (buffer) ::setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::fcntl(p.server, F_SETFL, ::fcntl(p.server, F_GETFL) | O_NONBLOCK);
  ::close(l);
  return p;
}

// Everything the client receives until the server closes, or until `ms` pass. `eof` tells which.
// `pause_ms` between reads of at most `read_size` bytes makes a slow player.
inline std::string read_all(int fd, bool* eof, int ms = 10000, int pause_ms = 0, size_t read_size = 65536) {
  std::string got;
  std::vector<char> buf(read_size);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  *eof = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::min<long long>(left, 100))) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      *eof = true;
      return got;
    }
    got.append(buf.data(), size_t(n));
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// An FLV file: 9-byte header, previous-tag-size 0, a script tag of `script_size` data bytes
// (when > 0), then `tags` video tags with random bodies.
inline std::string flv(uint32_t script_size, int tags = 40, uint32_t tag_size = 997, unsigned seed = 1) {
  std::string f("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
  auto put_tag = [&f](uint8_t type, uint32_t size, unsigned& s) {
    f.push_back(char(type));
    f.push_back(char(size >> 16));
    f.push_back(char(size >> 8));
    f.push_back(char(size));
    f.append(7, '\0');
    for (uint32_t i = 0; i < size; ++i) {
      s = s * 1103515245u + 12345u;
      f.push_back(char(s >> 16));
    }
    uint32_t prev = size + 11;
    f.push_back(char(prev >> 24));
    f.push_back(char(prev >> 16));
    f.push_back(char(prev >> 8));
    f.push_back(char(prev));
  };
  if (script_size) put_tag(0x12, script_size, seed);
  for (int i = 0; i < tags; ++i) put_tag(0x09, tag_size, seed);
  return f;
}

}  // namespace gate_test
