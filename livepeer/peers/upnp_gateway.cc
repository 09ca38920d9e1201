// Takes mapping requests and keeps them, without ever talking to a router: no mapping is
// reported, and the external address stays unknown.
#include "peers/upnp_gateway.h"

#include <map>
#include <new>

namespace livepeer {
namespace {

class C_upnp_gateway final : public I_upnp_gateway {
 public:
  bool step() override { return false; }
  upnp_mapping_t map_port(uint16_t port, int protocol, I_upnp_handler* handler) override {
    // Handles only grow, so a handle given back is never handed out again.
    if (next_ == 0) return 0;
    const upnp_mapping_t h = next_++;
    requests_[h] = request{port, protocol, handler};
    return h;
  }
  void unmap_port(upnp_mapping_t mapping) override { requests_.erase(mapping); }
  uint32_t external_ip() override { return 0; }
  void set_report_url(const std::string& url) override { report_url_ = url; }

 private:
  struct request {
    uint16_t port;
    int protocol;
    I_upnp_handler* handler;
  };

  upnp_mapping_t next_ = 1;
  std::map<upnp_mapping_t, request> requests_;
  std::string report_url_;
};

}  // namespace

I_upnp_gateway* create_upnp_gateway() { return new (std::nothrow) C_upnp_gateway(); }

}  // namespace livepeer
