#pragma once
// The one UPnP gateway of the service: it asks the home router to forward the download modules'
// peer ports. Created and stepped by the registry, handed to every module in its parameters.
//
// It first learns the local address that reaches the network, from a TCP connect to a probe
// host, then creates the UPnP client bound to that address and hands it the modules' mapping
// requests; until then the requests wait here. Without a probe host nothing is ever contacted.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/interfaces.h"
#include "net/retry_pause.h"
#include "net/tcp_module.h"

namespace livepeer {

// A mapping handle: a never-reused non-zero id; 0 for none.
using upnp_mapping_t = uint32_t;

class I_upnp_handler {
 public:
  virtual ~I_upnp_handler() = default;
  virtual void on_port_mapped(upnp_mapping_t mapping, uint16_t external_port, bool ok) = 0;
};

class I_upnp_gateway {
 public:
  virtual ~I_upnp_gateway() = default;
  virtual bool step() = 0;
  // `protocol` 1 for TCP, 0 for UDP. The handler must outlive the mapping (until unmap_port).
  // 0 when the request is refused.
  virtual upnp_mapping_t map_port(uint16_t port, int protocol, I_upnp_handler* handler) = 0;
  // An unknown handle is ignored.
  virtual void unmap_port(upnp_mapping_t mapping) = 0;
  // The router's external IPv4 (host byte order), 0 while unknown.
  virtual uint32_t external_ip() = 0;
  // Where the client sends its reports; taken only when the client is created.
  virtual void set_report_url(const std::string& url) = 0;
};

// The outside hosts of the gateway, read once when it is created.
struct upnp_settings {
  std::string probe;        // "host[:port]" (80 by default); empty: nothing is contacted
  std::string report_host;  // the reports go to "<host>:5252/upnp_log"; empty: none are sent
  // ORVO_LIVE_UPNP_PROBE and ORVO_LIVE_UPNP_REPORT_HOST; unset or empty leaves a field empty.
  static upnp_settings from_environment();
};

class I_upnp_client;
// Makes the client once the local address is known; null when it cannot.
using upnp_client_factory = std::function<std::unique_ptr<I_upnp_client>(
    uint32_t local_ip, const std::string& report_url)>;

class C_upnp_gateway final : public C_outgoing_handler,
                             public I_upnp_gateway,
                             public I_upnp_handler {
 public:
  static constexpr uint32_t kProbeTimeout = 4000;

  // Empty factories stand for the real UPnP client and TCP engine.
  explicit C_upnp_gateway(upnp_settings settings, upnp_client_factory make_client = {},
                          tcp_module_factory make_tcp = {});
  // Drops every request and destroys the client, which deletes its mappings first.
  ~C_upnp_gateway() override;
  C_upnp_gateway(const C_upnp_gateway&) = delete;
  C_upnp_gateway& operator=(const C_upnp_gateway&) = delete;

  bool step() override;
  upnp_mapping_t map_port(uint16_t port, int protocol, I_upnp_handler* handler) override;
  void unmap_port(upnp_mapping_t mapping) override;
  uint32_t external_ip() override;
  void set_report_url(const std::string& url) override { report_url_ = url; }

  // The client's notice, passed on with the caller's handle.
  void on_port_mapped(upnp_mapping_t client_mapping, uint16_t external_port, bool ok) override;

  // "", "connecting" or "connected".
  const std::string& probe_state() const { return probe_state_; }
  bool has_client() const { return client_ != nullptr; }
  size_t waiting() const { return waiting_.size(); }

  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return false; }
  void i_onBreak(conn_t, void*) override {}

 private:
  struct request {
    uint16_t port;
    int protocol;
    I_upnp_handler* handler;
  };

  void hand_over();

  std::unique_ptr<I_tcpModule> probe_tcp_;
  upnp_settings settings_;
  std::string probe_state_;
  std::unique_ptr<I_upnp_client> client_;
  std::string report_url_;
  bool probe_finished_ = false;
  conn_t pending_ = 0;
  std::map<upnp_mapping_t, upnp_mapping_t> handed_;  // client mapping -> handle
  std::vector<upnp_mapping_t> waiting_;               // handles, oldest first
  std::map<upnp_mapping_t, request> records_;         // by handle
  upnp_mapping_t next_ = 1;
  upnp_client_factory make_client_;
  tcp_module_factory make_tcp_;
  // A failed lookup or connect of the probe is tried again after 1 s, doubling to 60 s.
  retry_pause pause_{1000, 60000};
};

// From the environment's settings. Null when memory runs out. The caller owns the gateway.
I_upnp_gateway* create_upnp_gateway();

}  // namespace livepeer
