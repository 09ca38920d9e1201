#pragma once
// Firewall authorisation of the service process: the process as an authorised application
// "bc_session" and the peer ports 20800-20802 open, in the current profile of the firewall
// stand-in (platform/firewall.h). Failures only reach the log sink; the service runs without.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/firewall.h"

namespace livepeer {

class I_error_log;

constexpr const char* kFirewallEntryName = "bc_session";
constexpr uint16_t kFirewallPorts[] = {20800, 20801, 20802};

class firewall_helper {
 public:
  // The longest text an operation takes; a longer one counts as empty.
  static constexpr size_t kMaxText = 1024;
  // A longer image path counts as empty.
  static constexpr size_t kMaxImagePath = 2047;

  // `sink` (may be null) receives the error texts and must outlive the helper. Takes the image
  // path of the calling process and opens the current profile (without one, every operation
  // answers false).
  explicit firewall_helper(I_error_log* sink);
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
  void log(const char* text);

  I_error_log* log_;
  std::unique_ptr<platform::fw::Profile> profile_;
  std::string image_path_;
};

// The service's start: writes "\ncurrent process :<path>\n" to `sink`, authorises `image_path`
// and, when that fails, opens the three ports. A non-empty path is needed for either. An
// exception on the way is written as "\nauto_fw error\n" and goes no further.
void authorise_process(firewall_helper& helper, I_error_log* sink, const std::string& image_path);

}  // namespace livepeer
