#include "service/firewall_helper.h"

#include <limits.h>
#include <unistd.h>

namespace livepeer {

firewall_helper::firewall_helper(I_error_log* log) : log_(log) {
  char path[2048];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) image_path_.assign(path, size_t(n));
}

firewall_helper::~firewall_helper() = default;

bool firewall_helper::is_port_open(uint16_t) { return true; }
bool firewall_helper::open_port(uint16_t) { return true; }
bool firewall_helper::is_app_enabled(const std::string&) { return true; }
bool firewall_helper::authorise_app(const std::string&) { return true; }
bool firewall_helper::remove_app(const std::string&) { return true; }

}  // namespace livepeer
