#pragma once
// The record a "create" request builds and hands to the live stream registry; the registry and
// each download module keep a copy.
#include <string>

namespace livepeer {

class I_upnp_gateway;

// The service-wide value lookup ("core_version") handed to every download module.
class I_system {
 public:
  virtual ~I_system() = default;
  virtual const char* get(const char* name) = 0;
};

struct create_params {
  std::string program_id;
  std::string stream_id;
  std::string tracker;      // resolved "ip:port" texts
  std::string time_server;
  std::string http_source;
  std::string broker;
  std::string dts;
  std::string raw_http_source;  // as given
  std::string log_server;
  I_upnp_gateway* upnp_gateway = nullptr;  // not owned
  std::string parameter_text;
  I_system* system = nullptr;  // not owned
};

}  // namespace livepeer
