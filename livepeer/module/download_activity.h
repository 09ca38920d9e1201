#pragma once
// The download-activity record of a download module: its three activity trackers, the elected
// peer of the local network, and the "ctrl_rule01" settings with their own copy of the text.
#include <cstdint>
#include <string>

#include "module/activity_tracker.h"
#include "net/config_parser.h"
#include "net/interfaces.h"

namespace livepeer {

class download_activity {
 public:
  static constexpr int32_t kDefaultTimeOut = 60000;  // ms
  static constexpr int32_t kDefaultFineSpeed = 100;  // bytes per second
  static constexpr int32_t kDefaultMinInterval = 10;

  // Keeps the text and reads section "ctrl_rule01"; an absent key keeps the current value.
  void parse(const std::string& text);
  // Trims the three trackers to time_out: same-IPv4 peers, other peers, HTTP.
  void trim_all();

  activity_tracker http;          // HTTP-source tasks
  activity_tracker same_ip_peers;  // requests to peers on the own public IPv4
  activity_tracker other_peers;    // requests to every other peer
  conn_t lan_leader = 0;           // 0: none

  int32_t time_out = kDefaultTimeOut;
  int32_t fine_speed = kDefaultFineSpeed;
  int32_t min_interval = kDefaultMinInterval;  // read, never used

  const std::string& text() const { return text_; }

 private:
  C_config_parser config_;
  std::string text_;
};

}  // namespace livepeer
