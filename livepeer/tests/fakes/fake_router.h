/*
 * fake_network returns client options whose factories build a FakeRouterTcp or FakeSsdp around a
 * RouterWire or SsdpWire that the test owns. Each wire must therefore outlive the client, and it
 * is where the test scripts answers and later reads back the traffic. A connection runs in a fixed
 * order: connect_to parks it as pending, and the next poll reports it through i_onConnect with a
 * fresh socket or -1. The owner then attaches that socket, send gathers the request until its
 * headers and body are complete and picks an answer, and later polls feed that answer back one
 * piece per poll.
 */
#pragma once
// A home router as the UPnP client sees it, without a network: a TCP engine whose connects
// succeed (or fail) on the next poll and whose connections answer each complete request from a
// script, one piece per poll; and an SSDP socket whose datagrams the test queues. Everything the
// client sends is recorded with the tick it left at.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/interfaces.h"
#include "peers/upnp_client.h"
#include "platform/adapters.h"
#include "platform/clock.h"

namespace livepeer::fakes {

// The smallest description whose WANIPConnection control address sits where the client looks.
constexpr const char* kTinyDescription =
    "<?xml version=\"1.0\"?>\n<root><device><deviceList><device><deviceList><device><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device>"
    "</deviceList></device></root>";

// A LAN host's one Ethernet adapter: `ip`, hardware address 02:00:00:00:00:42, `gateway` (0 for
// none), all in host byte order.
inline platform::Adapter lan_adapter(uint32_t ip, uint32_t gateway) {
  platform::Adapter a;
  a.name = "lan0";
  a.type = platform::kAdapterTypeEthernet;
  const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
  std::copy(mac, mac + 6, a.mac);
  a.mac_len = 6;
  a.ipv4 = {ip};
  a.gateway = gateway;
  return a;
}

struct RouterAnswer {
  std::vector<std::string> pieces;  // one per poll
  bool close_after = false;         // the router closes once the pieces are out
};

// The reason phrase is always X; passing with_length false leaves out the Content-Length header
// entirely.
inline std::string http_answer(int status, const std::string& body, bool with_length = true) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\n";
  if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

inline RouterAnswer reply(int status, const std::string& body) {
  return RouterAnswer{{http_answer(status, body)}, false};
}

inline std::string soap_ok(const std::string& action, const std::string& inner = "") {
  return "<?xml version=\"1.0\"?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner +
         "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
}

inline std::string soap_fault(int code) {
  return "<?xml version=\"1.0\"?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) +
         "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault>"
         "</s:Body></s:Envelope>\r\n";
}

struct RouterWire {
  struct Request {
    std::string kind;  // "GET", the SOAP action, or "report"
    std::string text;
    uint32_t ip;
    uint16_t port;
    uint32_t tick;
  };
  // Answers by kind, used in order; `standing` answers once a kind's script is used up. A kind
  // with neither gets no answer at all.
  std::map<std::string, std::deque<RouterAnswer>> script;
  std::map<std::string, RouterAnswer> standing;
  // Every complete request, in the order it completed, with the address it went to and the tick at
  // which it finished.
  std::vector<Request> requests;
  std::vector<std::pair<uint32_t, uint16_t>> connects;
  int refuse_connects = 0;  // so many next connects fail
  // Rises on each attached socket and falls on each close, including closes done by the engine's
  // destructor, so 0 at the end means nothing was left open.
  int open_connections = 0;

  // The pointers lead into requests, and a later request can grow the vector and leave them
  // dangling, so use them before polling or sending again.
  std::vector<const Request*> of_kind(const std::string& kind) const {
    std::vector<const Request*> out;
    for (const Request& r : requests)
      if (r.kind == kind) out.push_back(&r);
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Request& r : requests) out.push_back(r.kind);
    return out;
  }
};

// The kind comes from the headers only: a header SOAPAction:
// "urn:...:WANIPConnection:1#AddPortMapping" gives AddPortMapping, the text between the # and the
// next quote. A SOAPAction that appears only after the blank line, or none at all, makes the
// request a report, and a header without a # or a closing quote gives ?.
inline std::string request_kind(const std::string& text) {
  if (text.compare(0, 4, "GET ") == 0) return "GET";
  const size_t at = text.find("SOAPAction: \"");
  if (at == std::string::npos || at > text.find("\r\n\r\n")) return "report";
  const size_t hash = text.find('#', at);
  const size_t quote = text.find('"', hash);
  if (hash == std::string::npos || quote == std::string::npos) return "?";
  return text.substr(hash + 1, quote - hash - 1);
}

// Plays the router's TCP side for one owner: it never listens, and the sockets it creates are
// never connected and exist only to be attached and closed.
class FakeRouterTcp : public I_tcpModule {
 public:
  FakeRouterTcp(I_dataHandler* owner, RouterWire* wire) : owner_(owner), wire_(wire) {}
  ~FakeRouterTcp() override {
    for (auto& [id, c] : conns_) close_socket(c);
  }

  conn_t listen(uint16_t, uint32_t) override { return 0; }
  // Must be called from inside i_onConnect, because the address comes from connecting_, which poll
  // sets just before that call; a later attach would take the address of whichever connect was
  // reported last. A refused connect's -1 is turned away here.
  conn_t attach_socket(socket_t s, void* ctx, int) override {
    if (s < 0) return 0;
    const conn_t id = next_++;
    conns_[id].sock = s;
    conns_[id].ctx = ctx;
    conns_[id].ip = connecting_.ip;
    conns_[id].port = connecting_.port;
    ++wire_->open_connections;
    return id;
  }
  // The handle is given out at once, but the outcome waits for the next poll. Each connect uses up
  // one refusal, so with refuse_connects at 2 the first two fail and the third succeeds.
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t, uint16_t, void* ctx, uint32_t) override {
    const conn_t id = next_++;
    pending_[id] = {ip, port, ctx, wire_->refuse_connects > 0};
    if (wire_->refuse_connects > 0) --wire_->refuse_connects;
    wire_->connects.emplace_back(ip, port);
    return id;
  }
  // Handles both stages: a pending connect is dropped before poll can report it, and an attached
  // one has its socket closed.
  void close(conn_t c) override {
    pending_.erase(c);
    auto it = conns_.find(c);
    if (it == conns_.end()) return;
    close_socket(it->second);
    conns_.erase(it);
  }
  // Bytes are gathered per connection, and only the first complete request is answered; anything
  // sent after it is kept in received but gets no reply.
  bool send(conn_t c, const void* data, uint32_t len) override {
    auto it = conns_.find(c);
    if (it == conns_.end()) return false;
    conn& k = it->second;
    k.received.append(static_cast<const char*>(data), len);
    const size_t end = k.received.find("\r\n\r\n");
    if (k.answered || end == std::string::npos) return true;
    size_t length = 0;
    // Only a header line counts: the request line carries the router's own path, which may hold
    // any text, and a length that is not a number counts as none.
    const size_t cl = k.received.find("\r\nContent-Length: ");
    if (cl != std::string::npos && cl < end)
      length = std::strtoul(k.received.c_str() + cl + 18, nullptr, 10);
    // A request is complete once the body after the blank line reaches Content-Length: with the
    // blank line found at offset 100 and a length of 20, 124 bytes are needed. The 18 skipped
    // above is the length of the searched header text.
    if (k.received.size() < end + 4 + length) return true;
    k.answered = true;
    const std::string kind = request_kind(k.received);
    wire_->requests.push_back({kind, k.received, k.ip, k.port, platform::GetTickCount()});
    // A kind with no script and no standing answer leaves has_answer false, so the request is
    // recorded but poll never replies to it.
    auto& queue = wire_->script[kind];
    if (!queue.empty()) {
      k.answer = queue.front();
      queue.pop_front();
      k.has_answer = true;
    } else if (wire_->standing.count(kind)) {
      k.answer = wire_->standing[kind];
      k.has_answer = true;
    }
    return true;
  }
  bool start_engine(bool) override { return true; }
  // Returns whether anything happened, so a test can poll until it gets false.
  bool poll() override {
    bool work = false;
    // The ids are copied first because the owner's callbacks may connect or close and so change
    // the maps; a connect made during a callback is reported on the next poll.
    std::vector<conn_t> ids;
    for (const auto& [id, p] : pending_) ids.push_back(id);
    for (conn_t id : ids) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      const pending p = it->second;
      pending_.erase(it);
      work = true;
      const socket_t s = p.refuse ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connecting_ = p;
      owner_->i_onConnect(s, id, p.ctx);
    }
    ids.clear();
    for (const auto& [id, c] : conns_) ids.push_back(id);
    for (conn_t id : ids) {
      auto it = conns_.find(id);
      if (it == conns_.end() || !it->second.has_answer) continue;
      conn& k = it->second;
      // Sends at most one piece per connection per poll, so an answer split into three pieces
      // takes three polls.
      if (k.next_piece < k.answer.pieces.size()) {
        const std::string piece = k.answer.pieces[k.next_piece++];
        work = true;
        const bool keep = owner_->i_onData(id, reinterpret_cast<const uint8_t*>(piece.data()),
                                           uint32_t(piece.size()), k.ctx);
        // Looked up again because i_onData may have closed the connection.
        it = conns_.find(id);
        if (it == conns_.end()) continue;
        if (!keep) {
          owner_->i_onBreak(id, it->second.ctx);
          continue;
        }
      }
      conn& now = it->second;
      // Once every piece is out, a close_after answer breaks the connection a single time, since
      // broken stops later polls from reporting it again. The entry stays until the owner closes
      // it.
      if (now.answer.close_after && now.next_piece >= now.answer.pieces.size() && !now.broken) {
        now.broken = true;
        work = true;
        owner_->i_onBreak(id, now.ctx);
      }
    }
    return work;
  }

 private:
  struct pending {
    uint32_t ip;
    uint16_t port;
    void* ctx;
    bool refuse;
  };
  struct conn {
    socket_t sock = -1;
    void* ctx = nullptr;
    uint32_t ip = 0;
    uint16_t port = 0;
    std::string received;
    bool answered = false;
    bool has_answer = false;
    RouterAnswer answer;
    size_t next_piece = 0;
    bool broken = false;
  };
  // Each call lowers open_connections by one, so it must run exactly once per attached connection.
  void close_socket(conn& c) {
    if (c.sock >= 0) ::close(c.sock);
    c.sock = -1;
    --wire_->open_connections;
  }

  I_dataHandler* owner_;
  RouterWire* wire_;
  conn_t next_ = 100;
  std::map<conn_t, pending> pending_;
  std::map<conn_t, conn> conns_;
  pending connecting_{};  // the connect being reported, for the attach that follows
};

struct SsdpWire {
  struct Datagram {
    std::string bytes;
    uint32_t ip;
    uint16_t port;
    uint32_t tick;
  };
  std::deque<Datagram> incoming;
  std::vector<Datagram> sent;
  bool refuse_bind = false;
  int opened = 0;
};

class FakeSsdp : public I_ssdp_socket {
 public:
  explicit FakeSsdp(SsdpWire* wire) : wire_(wire) {}
  bool readable() override { return !wire_->incoming.empty(); }
  // Delivers one queued datagram per call and cuts it to the buffer size like UDP: a 600-byte
  // datagram read into 512 bytes returns 512, and the last 88 are lost.
  int receive(uint8_t* buffer, uint32_t size, uint32_t& ip, uint16_t& port) override {
    if (wire_->incoming.empty()) return -1;
    const SsdpWire::Datagram d = wire_->incoming.front();
    wire_->incoming.pop_front();
    const uint32_t n = d.bytes.size() < size ? uint32_t(d.bytes.size()) : size;
    std::copy(d.bytes.data(), d.bytes.data() + n, buffer);
    ip = d.ip;
    port = d.port;
    return int(n);
  }
  bool send_to(const void* data, uint32_t length, uint32_t ip, uint16_t port) override {
    wire_->sent.push_back(
        {std::string(static_cast<const char*>(data), length), ip, port, platform::GetTickCount()});
    return true;
  }

 private:
  SsdpWire* wire_;
};

// Client options that put the fakes in place of the network.
inline upnp_client_options fake_network(RouterWire* router, SsdpWire* ssdp,
                                        const std::string& report = "") {
  // The factories capture only the wire pointers, so every FakeRouterTcp the client makes shares
  // one RouterWire, and the SSDP factory ignores its address argument.
  upnp_client_options o;
  o.default_report = report;
  o.tcp = [router](I_dataHandler* owner) -> std::unique_ptr<I_tcpModule> {
    return std::make_unique<FakeRouterTcp>(owner, router);
  };
  o.ssdp = [ssdp](uint32_t) -> std::unique_ptr<I_ssdp_socket> {
    // Counted before the refusal check, so refused binds are counted too.
    ++ssdp->opened;
    if (ssdp->refuse_bind) return nullptr;
    return std::make_unique<FakeSsdp>(ssdp);
  };
  return o;
}

}  // namespace livepeer::fakes
