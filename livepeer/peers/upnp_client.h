#pragma once
// The service's UPnP control point. It finds the home router by SSDP, reads the router's device
// description, learns its external address, keeps each requested port mapped with 20-second
// leases renewed every 18 s, and deletes the mappings when it is destroyed. All HTTP exchanges go
// through its own TCP engine, one at a time, on the service thread. It also sends the UPnP
// reports: a timed one 30 s after its creation and one at its first SOAP failure.
//
// Ownership: the client owns its engine, its SSDP socket, its mappings and any report upload.
// Handlers given to add_mapping must outlive their mapping (until remove_mapping).
//
// Beyond the router's own rules, it keeps a refusing or silent router from being hammered: no
// exchange starts within 1000 ms of a failed one, an answer must be complete 10000 ms after its
// connect and within 1 MiB.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/file_log_client.h"
#include "net/http_response.h"
#include "net/interfaces.h"
#include "net/retry_pause.h"
#include "net/tcp_module.h"
#include "net/xml_tree.h"
#include "peers/upnp_gateway.h"

namespace livepeer {

// What the gateway asks of its client; tests stand a fake in for it.
class I_upnp_client {
 public:
  virtual ~I_upnp_client() = default;
  // One pass; true when any work was done.
  virtual bool run() = 0;
  // Records a mapping for the client to add and renew: a never-reused non-zero id, 0 when
  // refused. Its first successful add is told to `handler` once.
  virtual upnp_mapping_t add_mapping(uint16_t port, int protocol, I_upnp_handler* handler) = 0;
  // Unknown ids are ignored. The handler hears nothing more of the mapping.
  virtual void remove_mapping(upnp_mapping_t mapping) = 0;
  // The router's external IPv4 (host byte order), 0 while unknown.
  virtual uint32_t external_ip() const = 0;
};

// The client's SSDP endpoint: UDP port 1900, a member of 239.255.255.250.
class I_ssdp_socket {
 public:
  virtual ~I_ssdp_socket() = default;
  // Something can be received now (never waits).
  virtual bool readable() = 0;
  // One datagram of up to `size` bytes and its sender (host byte order); -1 when none.
  virtual int receive(uint8_t* buffer, uint32_t size, uint32_t& ip, uint16_t& port) = 0;
  virtual bool send_to(const void* data, uint32_t length, uint32_t ip, uint16_t port) = 0;
};

// The SSDP socket on port 1900 of every interface, joined to the group and sending from
// `local_ip`. Null when it cannot be bound.
std::unique_ptr<I_ssdp_socket> open_ssdp_socket(uint32_t local_ip);
using ssdp_socket_factory = std::function<std::unique_ptr<I_ssdp_socket>(uint32_t local_ip)>;

struct upnp_client_options {
  std::string report_url;      // where reports go; empty: `default_report`
  std::string default_report;  // "host:5252/upnp_log"; empty: reports are not sent
  tcp_module_factory tcp;      // empty: create_tcp_module (also for report uploads)
  ssdp_socket_factory ssdp;    // empty: open_ssdp_socket
};

struct upnp_mapping {
  upnp_mapping_t id = 0;
  uint32_t created = 0;     // tick
  uint32_t last_added = 0;  // tick of the last successful add
  uint32_t lease = 20;      // seconds
  uint32_t local_ip = 0;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  I_upnp_handler* handler = nullptr;
  std::map<std::string, std::string> last_error;  // action -> error code text
  uint32_t adds = 0;        // successful adds
  bool notified = false;
  int protocol = 1;         // 1 TCP, 0 UDP
  bool deleted = false;
  std::string state;        // "", "inited", "started", "stoped"
};

struct upnp_request {
  std::string action;
  upnp_mapping_t mapping = 0;  // 0 for GetExternalIPAddress
};

struct upnp_exchange {
  std::string kind = "query_info";
  std::string state;      // "" while connecting, then "sended"
  conn_t conn = 0;        // the pending connect, then the connection
  http_response response;
  std::string request;    // the request text as sent
  bool post = false;
  uint32_t started = 0;   // tick of the connect
  std::string head;       // the first received bytes
};

class C_upnp final : public C_outgoing_handler, public I_upnp_client {
 public:
  static constexpr uint32_t kSsdpGroup = 0xEFFFFFFA;  // 239.255.255.250
  static constexpr uint16_t kSsdpPort = 1900;
  static constexpr uint32_t kConnectTimeout = 4000;
  static constexpr uint32_t kAnswerTimeout = 10000;
  static constexpr uint32_t kFailurePause = 1000;
  static constexpr int64_t kMaxAnswer = 1 << 20;
  static constexpr uint32_t kFirstSearchWait = 118;
  static constexpr uint32_t kLongestSearchWait = 60000;
  static constexpr uint32_t kTimedReportAfter = 30000;
  static constexpr uint32_t kReportLimit = 102400;
  static constexpr uint32_t kDestroyTime = 3000;

  // `local_ip` is the address that reaches the network (host byte order). The adapter holding it
  // gives the hardware address of the reports and the gateway whose answers alone are taken.
  explicit C_upnp(uint32_t local_ip, upnp_client_options options = {});
  // With a router found, deletes the mappings still held: passes run until the queue is empty or
  // 3000 ms have passed.
  ~C_upnp() override;
  C_upnp(const C_upnp&) = delete;
  C_upnp& operator=(const C_upnp&) = delete;

  bool run() override;
  upnp_mapping_t add_mapping(uint16_t port, int protocol, I_upnp_handler* handler) override;
  void remove_mapping(upnp_mapping_t mapping) override;
  uint32_t external_ip() const override { return external_ip_; }

  // "gateway_state", "device_state", "log_report", "log_report_1"; "" when unset.
  const std::string& state(const std::string& name) const;
  const upnp_mapping* mapping(upnp_mapping_t id) const;
  const std::deque<upnp_request>& queue() const { return queue_; }
  const C_file_log_client* report_upload() const { return upload_.get(); }
  uint32_t gateway() const { return gateway_; }
  const std::string& description_address() const { return location_; }
  const _HELPER_FUNCTION_::C_XML::xml_document& description() const { return description_; }

  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;

 private:
  bool geted() const;
  bool search_step(uint32_t now);
  bool request_step(uint32_t now);
  bool drain_ssdp(uint32_t now);
  void on_answer(const uint8_t* data, uint32_t len, uint32_t sender, uint32_t now);
  bool start_exchange(const std::string& url, bool post, const std::string& action,
                      const upnp_mapping* m, uint32_t now);
  void fail_exchange(uint32_t now);
  void complete_exchange(uint32_t now);
  void on_description(const std::string& body, uint32_t now);
  void on_soap_answer(const std::string& body, uint32_t now);
  bool queued_for(upnp_mapping_t id) const;
  void error_report(const std::string& body);
  void timed_report();
  void make_report(const std::string& log_parameter, const std::string& body);

  std::map<upnp_mapping_t, std::unique_ptr<upnp_mapping>> mappings_;
  upnp_mapping_t next_mapping_ = 1;
  std::deque<upnp_request> queue_;
  _HELPER_FUNCTION_::C_XML::xml_document description_;
  uint32_t external_ip_ = 0;
  std::unique_ptr<upnp_exchange> exchange_;
  std::string location_;  // the description address
  uint32_t gateway_ = 0;
  uint32_t local_ip_;
  std::unique_ptr<I_ssdp_socket> ssdp_;
  std::unique_ptr<I_tcpModule> tcp_;
  std::map<std::string, std::string> states_;
  std::unique_ptr<C_file_log_client> upload_;
  uint32_t last_search_;
  uint32_t search_wait_ = kFirstSearchWait;
  bool soap_env_style_ = false;
  std::string report_url_;
  std::string default_report_;
  uint32_t created_;
  uint8_t mac_[6] = {};
  tcp_module_factory make_tcp_;
  ssdp_socket_factory make_ssdp_;
  retry_pause pause_{kFailurePause, kFailurePause};
  bool report_off_noted_ = false;
  std::vector<uint8_t> datagram_;
};

// The SOAP envelope of one action ("s:" prefixes, or "SOAP-ENV:" ones), written by the XML writer.
// `m` is the mapping concerned, none for GetExternalIPAddress.
std::string upnp_envelope(const std::string& action, const upnp_mapping* m, bool soap_env_style);
// The control address of the router's WANIPConnection service from its description, read from
// `location`; "" when there is none.
std::string upnp_control_url(const _HELPER_FUNCTION_::C_XML::xml_document& description,
                             const std::string& location);
// The UPnP error code of a SOAP fault body; 0 when there is none.
int32_t upnp_error_code(const std::string& body);

}  // namespace livepeer
