#pragma once
// A node that the uploader serves: admitted by its query_resource from one address, which every
// piece and upload_stop goes to. Lives in the uploader's pool of 35 and runs under its lock.
#include <cstdint>

#include "net/speed_meter.h"
#include "peers/peer.h"

class upload_peer final : public peer {
 public:
  // Also: attached now; progress, ratio and priority 0; the meter cleared.
  void attach(node_context* node) override;
  // Sends upload_stop.
  void send_leave() override;

  float progress = 0.0f;  // percent of its window, as it last reported
  float ratio = 0.0f;     // its upload over download, as it last reported
  uint32_t attach_tick = 0;
  uint8_t priority = 0;   // sent in every piece
  speed_meter meter;      // bytes sent to it
};
