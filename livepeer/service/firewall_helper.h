#pragma once
// Firewall authorisation of the service process. Linux has no per-application firewall that the
// service could authorise itself in, so every operation succeeds without changing anything.
#include <cstdint>
#include <string>

namespace livepeer {

class I_error_log;

class firewall_helper {
 public:
  explicit firewall_helper(I_error_log* log);
  ~firewall_helper();
  firewall_helper(const firewall_helper&) = delete;
  firewall_helper& operator=(const firewall_helper&) = delete;

  bool is_port_open(uint16_t port);
  bool open_port(uint16_t port);
  bool is_app_enabled(const std::string& path);
  bool authorise_app(const std::string& path);
  bool remove_app(const std::string& path);
  const std::string& image_path() const { return image_path_; }

 private:
  I_error_log* log_;
  std::string image_path_;
};

}  // namespace livepeer
