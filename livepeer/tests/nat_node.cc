// One NAT module with a small owner, for tests across real NATs. It inits with the given
// addresses, listens on the peer port and prints JSON lines: {"ready": true} once, {"letter": L,
// "record": hex} when the NAT test answers, and for every socket it gets (connected or accepted)
// {"connected"|"accepted": ..., "remote": "a.b.c.d:p"}; every such socket is attached and sends
// "hello from <public>\n", and what arrives is printed as {"greeting": text, "conn": handle}.
// Commands on standard input, one a line:
//   connect <k> <record: 60 hex digits> <time-out ms>
//       -> {"connect": k, "handle": h | null}, later {"connected": k, "ok": bool, ...}
//   close <handle>
// It ends when standard input closes. The module's own texts ("last step", "bind error", ...) go
// to standard error, so standard output carries only the JSON lines.
//
//   nat_node --public ip --local ip --dts ip:port --broker ip:port --port N [--mac hex]
#include <poll.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <memory>
#include <string>

#include "net/net_helpers.h"
#include "peers/nat_module.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {
namespace {

std::string arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}

uint32_t ip_of(const std::string& text) { return is_dotted_quad(text) ? dotted_quad_value(text) : 0; }

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

bool unhex(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    const std::string byte = text.substr(2 * i, 2);
    char* end = nullptr;
    out[i] = uint8_t(std::strtoul(byte.c_str(), &end, 16));
    if (*end) return false;
  }
  return true;
}

std::string endpoint(uint32_t ip, uint16_t port) {
  return dotted_quad_text(ip) + ":" + std::to_string(port);
}

class Node : public I_nat_handler {
 public:
  explicit Node(uint32_t public_ip) : public_ip_(public_ip) {}

  std::unique_ptr<I_nat_module> nat;
  peer_record own;

  void on_nat_type(char letter) override {
    own.nat_type = uint8_t(letter);
    uint8_t rec[peer_record::kWireSize];
    own.encode(rec);
    std::printf("{\"letter\": \"%c\", \"record\": \"%s\"}\n", letter, hex(rec, sizeof rec).c_str());
    std::fflush(stdout);
  }
  void i_onAccept(conn_t listener, socket_t s, uint32_t rip, uint16_t rport, uint32_t, uint16_t) override {
    const conn_t c = attach(s);
    std::printf("{\"accepted\": %" PRIu64 ", \"listener\": %s, \"remote\": \"%s\"}\n", c,
                listener ? "true" : "false", endpoint(rip, rport).c_str());
    std::fflush(stdout);
  }
  void i_onConnect(socket_t s, conn_t pending, void*) override {
    auto it = ids_.find(pending);
    const long id = it == ids_.end() ? -1 : it->second;
    if (it != ids_.end()) ids_.erase(it);
    uint32_t rip = 0;
    uint16_t rport = 0;
    if (s >= 0) peer_address(s, rip, rport);
    const conn_t c = s >= 0 ? attach(s) : 0;
    std::printf("{\"connected\": %ld, \"ok\": %s, \"conn\": %" PRIu64 ", \"remote\": \"%s\", \"ms\": %u}\n",
                id, s >= 0 ? "true" : "false", c, endpoint(rip, rport).c_str(),
                platform::GetTickCount());
    std::fflush(stdout);
  }
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) override {
    std::string text(reinterpret_cast<const char*>(data), len);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string quoted;
    for (const char ch : text) {
      if (ch == '"' || ch == '\\') quoted.push_back('\\');
      quoted.push_back(uint8_t(ch) < 0x20 ? '?' : ch);
    }
    std::printf("{\"greeting\": \"%s\", \"conn\": %" PRIu64 "}\n", quoted.c_str(), c);
    std::fflush(stdout);
    return true;
  }
  void i_onBreak(conn_t c, void*) override { nat->close(c); }
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}

  void command(const std::string& line) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "connect") {
      uint8_t rec[peer_record::kWireSize];
      long id = -1;
      std::string record;
      uint32_t timeout = 4000;
      words >> id >> record >> timeout;
      conn_t h = 0;
      if (unhex(record, rec, sizeof rec)) {
        h = nat->connect_peer(peer_record::decode(rec), nullptr, timeout);
        if (h) ids_[h] = id;
      }
      if (h)
        std::printf("{\"connect\": %ld, \"handle\": %" PRIu64 ", \"ms\": %u}\n", id, h,
                    platform::GetTickCount());
      else
        std::printf("{\"connect\": %ld, \"handle\": null}\n", id);
      std::fflush(stdout);
    } else if (cmd == "close") {
      conn_t handle = 0;
      words >> handle;
      nat->close(handle);
    }
  }

 private:
  conn_t attach(socket_t s) {
    const conn_t c = nat->attach_socket(s, nullptr, 0);
    if (!c) {
      ::close(s);
      return 0;
    }
    const std::string hello = "hello from " + dotted_quad_text(public_ip_) + "\n";
    nat->send(c, hello.data(), uint32_t(hello.size()));
    return c;
  }

  uint32_t public_ip_;
  std::map<conn_t, long> ids_;
};

int run(int argc, char** argv) {
  platform::set_log_sink([](platform::LogChannel, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
  const uint32_t public_ip = ip_of(arg(argc, argv, "--public", ""));
  const uint32_t local_ip = ip_of(arg(argc, argv, "--local", ""));
  nat_servers servers;
  parse_ip_port(arg(argc, argv, "--dts", ""), 0, servers.dts_ip, servers.dts_port);
  parse_ip_port(arg(argc, argv, "--broker", ""), 0, servers.broker_ip, servers.broker_port);
  const uint16_t port = uint16_t(std::atoi(arg(argc, argv, "--port", "20800").c_str()));
  Node node(public_ip);
  node.nat.reset(create_nat_module(&node));
  if (!node.nat || !node.nat->listen(port)) {
    std::printf("{\"error\": \"no module or no listener\"}\n");
    return 1;
  }
  peer_id id;
  id.ip = public_ip;
  id.port = port;
  unhex(arg(argc, argv, "--mac", "000000000000"), id.mac, 6);
  const bool behind_nat = public_ip != local_ip;
  node.own.id = id;
  node.own.public_ip = public_ip;
  node.own.local_ip = local_ip;
  node.own.broker_ip = servers.broker_ip;
  node.own.broker_port = servers.broker_port;
  node.own.nat_type = behind_nat ? 'U' : 'R';
  node.nat->init(id, public_ip, local_ip, servers, behind_nat);
  std::printf("{\"ready\": true}\n");
  std::fflush(stdout);

  std::string pending;
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) == 1) {
      char buf[4096];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        node.command(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!node.nat->poll()) platform::Sleep(1);
  }
  return 0;
}

}  // namespace
}  // namespace livepeer

int main(int argc, char** argv) { return livepeer::run(argc, argv); }
