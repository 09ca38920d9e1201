/*
 * Provides scoped changes of the working folder and the log sink, whole-file reading and writing,
 * and hex conversion that makes byte comparisons print readably. It also hand-encodes
 * protocol-buffer fields and datagram headers, and offers a loopback UDP client that talks to a
 * running server.
 */
#pragma once
// Small helpers shared by the bridge's suites.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace bridge_test {

using ::ScopedEnv;
using ::TempDir;


// Changes the current folder for one scope.
class ScopedCwd {
 public:
  // The old folder is saved before the change; if dir cannot be entered, the constructor throws
  // and there is nothing to restore.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, even when the old folder is
    // gone.
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

// Collects the debug output for one scope.
class LogCapture {
 public:
  LogCapture() {
    // Only Debug lines are kept; the mutex guards lines_ because the sink may be called from other
    // threads while the test reads.
    platform::set_log_sink([this](platform::LogChannel channel, std::string_view text) {
      if (channel != platform::LogChannel::Debug) return;
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  // Removes the sink so that the lambda, which holds this object's address, cannot run after
  // destruction.
  ~LogCapture() { platform::set_log_sink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Counts lines that contain text, not occurrences, working on a locked copy.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream flushes and closes at the end of the statement; a failure is not
  // reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Returns false only when the file cannot be opened.
inline bool ReadFile(const std::string& path, std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  data = ss.str();
  return true;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Non-hex characters are skipped and digits pair up, so "0a 1B" gives {0x0A, 0x1B}; an odd
// trailing digit is dropped.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;  // spaces
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Lowercase pairs separated by single spaces, so gtest prints a mismatched datagram as comparable
// bytes.
inline std::string ToHex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Protocol-buffer varint and fields, for building datagrams by hand.
inline std::string Varint(uint64_t v) {
  // Seven bits at a time, low bits first, with the high bit set on every byte but the last: 300
  // gives AC 02. The do-while makes 0 give a single 00.
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(char(v ? (b | 0x80) : b));
  } while (v);
  return out;
}
inline std::string FieldVarint(int field, uint64_t v) {
  // The tag is the field number shifted left three bits with wire type 0.
  return Varint(uint64_t(field) << 3) + Varint(v);
}
inline std::string FieldBytes(int field, const std::string& s) {
  // Wire type 2 is length-delimited: tag, varint length, then the raw bytes.
  return Varint((uint64_t(field) << 3) | 2) + Varint(s.size()) + s;
}
inline std::string Header(uint64_t id, int cmd, int act) {
  // Fields 1, 2 and 3 carry id, command and action as varints; an id with its top bit set takes
  // ten varint bytes.
  return FieldVarint(1, id) + FieldVarint(2, uint64_t(cmd)) + FieldVarint(3, uint64_t(act));
}

constexpr uint64_t kVaId = 17102322508988783673ull;
constexpr uint64_t kUpdateId = 16644401248151345159ull;
constexpr uint64_t kLiveId = 11753961858155749753ull;

// A client socket on 127.0.0.1 with bounded receives.
class Client {
 public:
  // Binds to loopback with port 0 so the kernel picks a free port; errors from socket and bind are
  // not checked.
  explicit Client(uint16_t server_port) : port_(server_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void Send(const std::string& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Empty when nothing arrives within `ms`.
  std::string Recv(int ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error yields an empty string.
    if (poll(&p, 1, ms) <= 0) return std::string();
    // A datagram longer than 2048 bytes comes back cut to the buffer.
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  int fd_;
  uint16_t port_;
};

}  // namespace bridge_test
