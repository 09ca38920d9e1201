/*
 * Reads the module's ctrl_rule01 limits from its parameter text and ages all three activity
 * trackers by one time_out window.
 */
#include "module/download_activity.h"

namespace livepeer {

void download_activity::parse(const std::string& text) {
  text_ = text;
  // The parser reads the member copy, not the caller's string.
  config_.parse(uint32_t(text_.size()), text_.c_str());
  const C_config_session* s = config_.get_section("ctrl_rule01");
  if (!s) return;
  time_out = s->get_int("time_out", time_out);
  fine_speed = s->get_int("fine_speed", fine_speed);
  min_interval = s->get_int("min_interval", min_interval);
}

void download_activity::trim_all() {
  const uint32_t window = uint32_t(time_out);
  same_ip_peers.trim(window);
  other_peers.trim(window);
  http.trim(window);
}

}  // namespace livepeer
