/*
 * Wraps the firewall profile for the service's own process. The constructor records the
 * executable's path from /proc/self/exe and opens the current profile; every later query or change
 * goes through that profile and answers false when it could not be opened. Application paths go
 * through limited first, so an over-long path behaves like an empty one. authorise_process ties
 * these together at start-up and opens the three peer ports when the application cannot be
 * authorised.
 */
#include "service/firewall_helper.h"

#include <unistd.h>

#include <cstdio>

#include "service/error_log.h"

namespace livepeer {
namespace {

namespace fw = platform::fw;

// The texts went to the firewall as wide strings of at most 1024 characters; a path here is
// bytes and stays as it is, but the limit holds.
std::string limited(const std::string& text) {
  // An empty result makes every caller give up, because each treats an empty image as failure
  // instead of passing a cut path on.
  return text.size() > firewall_helper::kMaxText ? std::string() : text;
}

}  // namespace

firewall_helper::firewall_helper(I_error_log* sink) : log_(sink) {
  char path[kMaxImagePath + 2];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink writes no NUL and answers the byte count. Reading into a buffer larger than the limit
  // shows when a path is too long. A path of 2048 bytes or more, or a failed readlink, leaves
  // image_path_ empty, and authorise_process then authorises nothing.
  if (n > 0 && size_t(n) <= kMaxImagePath) image_path_.assign(path, size_t(n));
  const int32_t result = fw::backend().open_profile(profile_);
  char text[64];
  if (result != fw::kOk) {
    // Clearing profile_ here makes every later operation answer false.
    profile_.reset();
    snprintf(text, sizeof text, "CoCreateInstance error %d\n", int(result));
    log(text);
  } else {
    log("CoCreateInstance ok\n");
  }
}

firewall_helper::~firewall_helper() = default;

void firewall_helper::log(const char* text) {
  if (log_) log_->write(text);
}

bool firewall_helper::is_port_open(uint16_t port) {
  bool enabled = false;
  return profile_ && profile_->port_enabled(port, fw::Protocol::tcp, enabled) == fw::kOk && enabled;
}

bool firewall_helper::open_port(uint16_t port) {
  if (!profile_) return false;
  // A port already open counts as success and is not added a second time.
  if (is_port_open(port)) return true;
  return profile_->add_port(port, fw::Protocol::tcp, kFirewallEntryName) == fw::kOk;
}

bool firewall_helper::is_app_enabled(const std::string& path) {
  bool enabled = false;
  const std::string image = limited(path);
  return profile_ && !image.empty() && profile_->app_enabled(image, enabled) == fw::kOk && enabled;
}

bool firewall_helper::authorise_app(const std::string& path) {
  if (!profile_) return false;
  const std::string image = limited(path);
  if (image.empty()) {
    log("path size error\n");
    return false;
  }
  if (is_app_enabled(image)) {
    log("isEnableApp\n");
    return true;
  }
  // When the image check fails, nothing is added and the code is logged in hex.
  const int32_t result = profile_->check_image(image);
  if (result != fw::kOk) {
    char text[64];
    snprintf(text, sizeof text, "put_ProcessImageFileName error %.8X\n", unsigned(result));
    log(text);
    return false;
  }
  return profile_->add_app(image, kFirewallEntryName) == fw::kOk;
}

bool firewall_helper::remove_app(const std::string& path) {
  const std::string image = limited(path);
  return profile_ && !image.empty() && profile_->remove_app(image) == fw::kOk;
}

void authorise_process(firewall_helper& helper, I_error_log* sink, const std::string& image_path) {
  try {
    if (sink) {
      sink->write("\ncurrent process :");
      sink->write(image_path.c_str());
      sink->write("\n");
    }
    // Ports are opened only when authorisation fails, and each port's result is ignored.
    if (!image_path.empty() && !helper.authorise_app(image_path))
      for (uint16_t port : kFirewallPorts) helper.open_port(port);
  } catch (...) {
    if (sink) sink->write("\nauto_fw error\n");
  }
}

}  // namespace livepeer
