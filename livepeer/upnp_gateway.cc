// Takes mapping requests and keeps them, without ever talking to a router: no mapping is
// reported, and the external address stays unknown.
#include "upnp_gateway.h"

#include <new>
#include <set>

namespace livepeer {
namespace {

class C_upnp_gateway final : public I_upnp_gateway {
 public:
  bool step() override { return false; }
  upnp_mapping_t map_port(uint16_t, int, I_upnp_handler*) override {
    upnp_mapping_t h;
    do {
      h = next_++;
    } while (h == 0 || mappings_.count(h));
    mappings_.insert(h);
    return h;
  }
  void unmap_port(upnp_mapping_t mapping) override { mappings_.erase(mapping); }
  uint32_t external_ip() override { return 0; }
  void set_report_url(const std::string& url) override { report_url_ = url; }

 private:
  upnp_mapping_t next_ = 1;
  std::set<upnp_mapping_t> mappings_;
  std::string report_url_;
};

}  // namespace

I_upnp_gateway* create_upnp_gateway() { return new (std::nothrow) C_upnp_gateway(); }

}  // namespace livepeer
