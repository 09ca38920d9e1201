#pragma once
// A holder of a video that one download fetches from: it is sent piece_request messages for 1 KB
// pieces of the download's 128 KB window and paces them with its own round-trip estimate and a
// request-window control driven by how many requested pieces arrive. Lives in its p2p's pool of
// 30 and runs under the engine lock (the p2p has no lock of its own).
#include <cstdint>
#include <map>

#include "net/speed_meter.h"
#include "peers/peer.h"
#include "base/rid.h"

// The window of a download's peer source: 128 pieces of 1 KB from the window offset (fewer at the
// end of the video) and the buffer they are copied into.
struct piece_window {
  static constexpr uint32_t kPieces = 128;
  static constexpr uint32_t kBytes = kPieces * 1024;

  struct piece {
    uint8_t got = 0;
    uint32_t timeout = 0;  // ms: the piece is picked again once this long has passed
    uint32_t tick = 0;     // when it was last requested
  };

  piece pieces[kPieces];
  uint32_t first = 0;  // index of the first piece: window offset / 1024
  uint32_t count = kPieces;
  uint32_t got = 0;
  uint8_t buffer[kBytes];

  // At most `most` pieces not got whose last request lies at least their time-out back, in
  // window order; each gets the time-out and now. Their indices go to `out`; their number is
  // answered.
  uint8_t pick_pieces(uint32_t timeout, uint32_t now, uint32_t* out, uint8_t most);
  // Percent of the pieces got; 100 for a window without pieces.
  float progress() const { return count ? float(got) * 100.0f / float(count) : 100.0f; }
};

// The state of request_control: previous delivery value and ratio, and its three terms.
struct control_record {
  float previous_delivery = 0.0f;
  float previous_ratio = 0.0f;
  float a = 0.0f;
  float b = 0.0f;
  float c = 0.0f;
  uint32_t tick = 0;
};

// How a download peer paces its requests.
struct request_pacing {
  static constexpr uint32_t kMaxTimeout = 4000;
  static constexpr uint32_t kMinEstimate = 50;

  uint32_t estimate = 100;  // ms: smoothed round trip
  uint32_t timeout = 200;   // ms: min(2 x estimate, 4000)
  uint16_t slots = 16;
  uint16_t slot_cap = 16;
  uint16_t multiplier = 1;  // a round every multiplier x estimate ms
  control_record control;
};

// The round-trip estimate after one sample: a fifth of the way to it, at least 50 ms; samples
// above 4000 ms count as 4000 (an echoed tick comes off the wire).
void rtt_update(request_pacing& pace, uint32_t sample);
// Steps 2-7 and 9 of the control: the factor v from the delivery value x (percent), with the
// record moved on. Single-precision arithmetic, in the control's order.
float control_value(control_record& r, float x);
// Steps 8 and 10: v widens or narrows the slots first and then the pause between rounds; the
// multiplier stays within 1 ... 10 and the slots at least 1 (the caller applies the cap).
void apply_control(request_pacing& pace, float v);
// The whole control at t: nothing within 500 ms of the last run.
void request_control(request_pacing& pace, float x, uint32_t t);

class download_peer final : public peer {
 public:
  static constexpr uint16_t kSlots = 16;
  static constexpr uint32_t kDeliveryPeriodMs = 500;
  static constexpr uint32_t kFindPeersPeriodMs = 3000;

  struct delivery_record {
    uint32_t requested = 0;
    uint32_t received = 0;
    uint32_t tick = 0;
    float value = 80.0f;  // percent of the requested pieces that arrived
  };

  struct request_slot {
    uint8_t piece_count = 0;  // 0: a fresh slot, never used
    uint32_t send_tick = 0;
    uint32_t timeout = 0;
    uint32_t received = 0;
  };

  // Sends download_stop.
  void send_leave() override;

  // On taking a pool slot for `resource`: pacing and delivery back to their start, a fresh slot
  // map, the node attached. The control record, the meter and the find_peers tick stay as the
  // slot's previous peer left them.
  void reset(node_context* node, const rid& resource, piece_window* window);
  // The slot map afresh: `slots` fresh entries under the next sequence numbers.
  void refill();
  // One piece_request in the first fresh slot for up to 2 pieces of the window.
  void send_piece_request();
  // A piece of the request `sequence` arrived in a datagram of `bytes` bytes.
  void piece_received(uint32_t sequence, uint32_t bytes);
  // At most every 500 ms: the delivery value from the counts since the last update.
  void update_delivery();
  void peer_tick(uint32_t t, bool active);
  float speed() const { return meter.rate(); }

  request_pacing pace;
  delivery_record delivery;
  uint32_t request_counter = 0;
  uint32_t last_send = 0;
  std::map<uint32_t, request_slot> slots;
  uint32_t last_find_peers = 0;  // 0: none sent yet
  speed_meter meter;
  rid resource;
  piece_window* window = nullptr;

 private:
  // The ratio sent in requests: the node's upload over its download of the last 15 seconds.
  float upload_ratio() const;
};
