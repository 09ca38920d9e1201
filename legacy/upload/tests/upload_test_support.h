#pragma once
// The server side of the upload protocol for the tests: a UDP socket on loopback that reads
// requests and sends replies built field by field, and FakeUploadServer, a whole server on its
// own thread that keeps the uploaded files in memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "temp_dir.h"
#include "shared/coding.h"
#include "upload_api.h"
#include "upload_codec.h"

namespace upload_test {

using ::TempDir;

struct Request {
  uint32_t sequence = 0;
  uint32_t session = 0;
  uint16_t type = 0;
  uint8_t mode = 0;   // open
  std::string text;   // connect: the name; open: the path (GBK)
  uint32_t block = 0; // data
  std::string data;   // data
  size_t size = 0;    // bytes of the datagram
};

// False for a datagram that is not a well-formed request with a good check.
inline bool decode_request(const uint8_t* p, size_t n, Request& r) {
  if (n < upload::kHeaderSize || orvo::DecodeFixed16BE(p) != upload::crc16(p + 2, n - 2)) return false;
  r = Request{};
  r.size = n;
  r.sequence = orvo::DecodeFixed32BE(p + 2);
  r.session = orvo::DecodeFixed32BE(p + 6);
  r.type = orvo::DecodeFixed16BE(p + 10);
  size_t at = upload::kHeaderSize;
  if (r.type == upload::kOpen) {
    if (n < at + 1) return false;
    r.mode = p[at++];
  }
  if (r.type == upload::kConnect || r.type == upload::kOpen) {
    if (n < at + 2) return false;
    size_t len = orvo::DecodeFixed16BE(p + at);
    if (n != at + 2 + len) return false;
    r.text.assign(reinterpret_cast<const char*>(p + at + 2), len);
  } else if (r.type == upload::kData) {
    if (n < at + 6) return false;
    r.block = orvo::DecodeFixed32BE(p + at);
    size_t len = orvo::DecodeFixed16BE(p + at + 4);
    if (n != at + 6 + len) return false;
    r.data.assign(reinterpret_cast<const char*>(p + at + 6), len);
  }
  return true;
}

inline std::string sealed(std::string packet) {
  auto* p = reinterpret_cast<uint8_t*>(packet.data());
  orvo::EncodeFixed16BE(p, upload::crc16(p + 2, packet.size() - 2));
  return packet;
}

inline std::string header(uint32_t sequence, uint32_t session, uint16_t type) {
  std::string s(2, '\0');
  orvo::PutFixed32BE(s, sequence);
  orvo::PutFixed32BE(s, session);
  orvo::PutFixed16BE(s, type);
  return s;
}

inline std::string result_reply(uint32_t sequence, uint32_t session, uint16_t type, uint8_t result = 0) {
  return sealed(header(sequence, session, type) + char(result));
}

inline std::string connect_reply(uint32_t sequence, uint32_t session) {
  std::string s = header(sequence, session, upload::kConnect) + '\0';
  orvo::PutFixed32BE(s, session);
  return sealed(s);
}

inline std::string size_reply(uint32_t sequence, uint32_t session, uint64_t size) {
  std::string s = header(sequence, session, upload::kSize) + '\0';
  orvo::PutFixed32BE(s, uint32_t(size >> 32));
  orvo::PutFixed32BE(s, uint32_t(size));
  return sealed(s);
}

inline std::string data_reply(uint32_t sequence, uint32_t session, uint32_t block, uint16_t acked) {
  std::string s = header(sequence, session, upload::kData);
  orvo::PutFixed32BE(s, block);
  s += '\0';
  orvo::PutFixed16BE(s, acked);
  return sealed(s);
}

// A UDP socket on `address`:0.
class UdpPeer {
 public:
  explicit UdpPeer(const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr_.sin_addr);
    socklen_t len = sizeof addr_;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr_), len);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const sockaddr_in& address() const { return addr_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }

  // The next datagram within `timeout_ms`; false at the time-out.
  bool receive(std::string& bytes, sockaddr_in& from, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    bytes.assign(buf, size_t(n));
    return true;
  }
  bool receive_request(Request& r, sockaddr_in& from, int timeout_ms) {
    std::string bytes;
    return receive(bytes, from, timeout_ms) &&
           decode_request(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), r);
  }
  void send_to(const sockaddr_in& to, const std::string& bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

// A whole server: sessions, files and markers in memory; every request answered at once unless
// data is held. On a thread of its own, or (threaded = false) only when the test calls serve.
class FakeUploadServer {
 public:
  explicit FakeUploadServer(bool threaded = true) {
    if (threaded) thread_ = std::thread([this] {
        while (!stop_) serve(50);
      });
  }
  ~FakeUploadServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FakeUploadServer(const FakeUploadServer&) = delete;
  FakeUploadServer& operator=(const FakeUploadServer&) = delete;

  const sockaddr_in& address() const { return peer_.address(); }
  uint16_t port() const { return peer_.port(); }
  // Answers every request that arrives within `timeout_ms` (the first wait) and right after.
  void serve(int timeout_ms) {
    Request r;
    sockaddr_in from{};
    for (int wait = timeout_ms; peer_.receive_request(r, from, wait); wait = 0) handle(r, from);
  }
  // While held, data requests go unanswered: an upload stays in its data task.
  void hold_data(bool held) { held_ = held; }
  // The size that every size request is told from now on, instead of the file's.
  void fake_size(uint64_t size) { fake_size_ = int64_t(size); }
  // The server's copy of a file before any upload.
  void put_file(const std::string& path, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = content;
  }
  std::string file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.count(path) ? files_[path] : std::string("<none>");
  }
  bool has_marker(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return markers_.count(path) > 0;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  // The length of every data request, in arrival order.
  std::vector<size_t> data_sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_sizes_;
  }
  size_t data_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_sizes_.size();
  }
  // The worker's socket, once it has sent something.
  sockaddr_in client() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
  }

 private:
  struct Session {
    std::string path;
    uint64_t base = 0;
  };

  void handle(const Request& r, const sockaddr_in& from) {
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = from;
    Session& s = sessions_[r.session];
    switch (r.type) {
      case upload::kConnect: {
        const auto key = std::make_pair(from.sin_port, r.sequence);
        uint32_t id = connects_.count(key) ? connects_[key] : next_session_++;
        connects_[key] = id;
        names_.push_back(r.text);
        peer_.send_to(from, connect_reply(r.sequence, id));
        break;
      }
      case upload::kOpen:
        if (r.mode == 2) {
          markers_.insert(r.text);
        } else {
          s.path = r.text;
          s.base = files_[r.text].size();
        }
        peer_.send_to(from, result_reply(r.sequence, r.session, r.type));
        break;
      case upload::kSize: {
        uint64_t size = fake_size_ >= 0 ? uint64_t(fake_size_.load()) : files_[s.path].size();
        peer_.send_to(from, size_reply(r.sequence, r.session, size));
        break;
      }
      case upload::kData: {
        data_sizes_.push_back(r.data.size());
        if (held_) break;
        std::string& f = files_[s.path];
        size_t at = size_t(s.base + 1024ull * r.block);
        if (f.size() < at + r.data.size()) f.resize(at + r.data.size());
        f.replace(at, r.data.size(), r.data);
        peer_.send_to(from, data_reply(r.sequence, r.session, r.block, uint16_t(r.data.size())));
        break;
      }
      case upload::kClose: peer_.send_to(from, result_reply(r.sequence, r.session, r.type)); break;
      default: break;
    }
  }

  UdpPeer peer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<int64_t> fake_size_{-1};
  std::mutex mutex_;
  std::map<uint32_t, Session> sessions_;
  std::map<std::pair<uint16_t, uint32_t>, uint32_t> connects_;  // (client port, sequence)
  std::map<std::string, std::string> files_;
  std::set<std::string> markers_;
  std::vector<std::string> names_;
  std::vector<size_t> data_sizes_;
  uint32_t next_session_ = 100;
  sockaddr_in client_{};
  std::thread thread_;
};

// Records every callback; `hook` (optional) runs inside each, on the worker's thread.
class RecordingSink : public IUploadSink {
 public:
  struct Event {
    std::string kind;  // "progress", "succeeded", "failed"
    std::u16string name;
    int code = 0;
    std::u16string text;
    uint32_t rate = 0;
    uint64_t position = 0;
    uint32_t tick = 0;  // the clock's tick at the call
  };

  void OnProgress(const char16_t* name, uint32_t rate, uint32_t low, uint32_t high) override {
    Event e{"progress", name, 0, {}, rate, (uint64_t(high) << 32) | low, platform::GetTickCount()};
    add(e);
  }
  void OnSucceeded(const char16_t* name) override { add({"succeeded", name, 0, {}, 0, 0, 0}); }
  void OnFailed(const char16_t* name, int code, const char16_t* text) override {
    add({"failed", name, code, text, 0, 0, 0});
  }

  std::function<void(const Event&)> hook;

  // Waits for `count` ends (success or failure) in all, at most `timeout_ms`.
  bool wait_ends(size_t count, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ends_ >= count; });
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Event> ends() {
    std::vector<Event> out;
    for (const Event& e : events())
      if (e.kind != "progress") out.push_back(e);
    return out;
  }

 private:
  void add(const Event& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
      if (e.kind != "progress") ++ends_;
    }
    changed_.notify_all();
    if (hook) hook(e);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  size_t ends_ = 0;
};

}  // namespace upload_test
