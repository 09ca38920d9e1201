/*
 * Stands in for the TCP engine and only records: listen, attach and connect each take the next id
 * from one counter starting at 100, attached ids map to the descriptor given, and sends, closes
 * and connect calls are kept in public fields. Each *_ok flag makes the matching call fail.
 */
#pragma once
// A TCP engine that only records: what is sent per connection, what is closed and every connect
// started. Every attached socket is a real descriptor (of /dev/null, say) that the fake closes as
// the engine would.
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/interfaces.h"
#include "platform/clock.h"

namespace livepeer::fakes {

class FakeEngine : public I_tcpModule {
 public:
  // Closes every descriptor still attached, so none outlives the fake.
  ~FakeEngine() override {
    for (auto& c : open_) ::close(c.second);
  }
  conn_t listen(uint16_t port, uint32_t bind_ip) override {
    listened_port = port;
    listened_ip = bind_ip;
    return listen_ok ? next_++ : 0;
  }
  conn_t attach_socket(socket_t s, void*, int nagle) override {
    if (!attach_ok) return 0;
    last_nagle = nagle;
    const conn_t c = next_++;
    open_[c] = s;
    last_attached = c;
    return c;
  }
  // A connect id is never put in open_, so sending on it fails and closing it is only recorded.
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t, uint16_t, void* ctx, uint32_t timeout) override {
    if (!connect_ok) return 0;
    const conn_t c = next_++;
    connects.push_back({c, ip, port, ctx, timeout, platform::GetTickCount()});
    return c;
  }
  // Closes of unknown ids are still recorded.
  void close(conn_t c) override {
    closed.insert(c);
    auto it = open_.find(c);
    if (it == open_.end()) return;
    ::close(it->second);
    open_.erase(it);
  }
  // Data is recorded for any attached id even when send_ok makes the call report failure.
  bool send(conn_t c, const void* data, uint32_t len) override {
    if (!open_.count(c)) return false;
    ++sends[c];
    sent[c].append(static_cast<const char*>(data), len);
    return send_ok;
  }
  bool start_engine(bool) override { return true; }
  bool poll() override { return false; }

  bool is_open(conn_t c) const { return open_.count(c) != 0; }

  struct connect_call {
    conn_t pending;
    uint32_t ip;
    uint16_t port;
    void* ctx;
    uint32_t timeout;
    uint32_t tick;
  };

  bool listen_ok = true, attach_ok = true, send_ok = true, connect_ok = true;
  std::vector<connect_call> connects;
  uint16_t listened_port = 0;
  uint32_t listened_ip = 0;
  int last_nagle = -1;
  conn_t last_attached = 0;
  std::set<conn_t> closed;
  std::map<conn_t, std::string> sent;
  std::map<conn_t, int> sends;

 private:
  conn_t next_ = 100;
  std::map<conn_t, int> open_;
};

}  // namespace livepeer::fakes
