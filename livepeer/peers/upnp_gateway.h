#pragma once
// The one UPnP gateway of the service: it asks the home router to forward the download modules'
// peer ports. Created and stepped by the registry, handed to every module in its parameters.
#include <cstdint>
#include <string>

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
  virtual void set_report_url(const std::string& url) = 0;
};

// Null when memory runs out. The caller owns the gateway.
I_upnp_gateway* create_upnp_gateway();

}  // namespace livepeer
