/*
 * Drives downloading from one peer. Request slots, keyed by a rising sequence number, each carry
 * one piece_request built from the pieces that pick_pieces finds neither received nor still within
 * their timeout. Received pieces feed a round-trip estimate that sets the request timeout and the
 * send interval, and a delivery percentage. Every 500 ms the delivery value goes through
 * control_value, and apply_control turns the result into more or fewer slots or a different
 * interval multiplier. peer_tick runs the schedule: it sends a request when the interval has
 * passed, drops timed-out slots and periodically sends find_peers to the peer.
 */
#include "peers/download_peer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "peers/node_context.h"
#include "peers/peer_messages.h"

uint8_t piece_window::pick_pieces(uint32_t timeout, uint32_t now, uint32_t* out, uint8_t most) {
  uint8_t n = 0;
  for (uint32_t i = 0; i < count && n < most; ++i) {
    piece& p = pieces[i];
    // A piece is skipped while it is received or while its last request is younger than its
    // timeout; a picked piece is stamped, so it is not asked for again before the new timeout.
    if (p.got || now - p.tick < p.timeout) continue;
    p.timeout = timeout;
    p.tick = now;
    out[n++] = first + i;
  }
  return n;
}

void rtt_update(request_pacing& pace, uint32_t sample) {
  if (sample > request_pacing::kMaxTimeout) sample = request_pacing::kMaxTimeout;
  // An exponential average that weighs the new sample by one fifth: an estimate of 100 with a
  // sample of 300 gives 140, so a timeout of 280 unless capped.
  pace.estimate = uint32_t(0.2 * double(sample) + 0.8 * double(pace.estimate));
  if (pace.estimate < request_pacing::kMinEstimate) pace.estimate = request_pacing::kMinEstimate;
  pace.timeout = std::min<uint32_t>(2 * pace.estimate, request_pacing::kMaxTimeout);
}

float control_value(control_record& r, float x) {
  x = std::max(x, 1.0f);
  r.a = std::min(85.0f / x, 1.0f);
  r.b = std::clamp((x - 85.0f) * 1.2f + r.b * 0.8f, -100.0f, 100.0f);
  r.previous_delivery = std::max(r.previous_delivery, 1.0f);
  // c is how the ratio to the previous delivery changed since the last call, clamped to between -1
  // and 1.
  r.c = std::clamp(x / r.previous_delivery - r.previous_ratio, -1.0f, 1.0f);
  float v;
  if (r.c >= 0.0f)
    v = (r.a * 0.0325f * 100.0f + r.b * 0.5175f + r.c * 0.45f * 100.0f) / 100.0f + 1.0f;
  else
    v = (r.a * 0.07f * 100.0f + r.b * 0.23f + r.c * 0.7f * 100.0f) / 100.0f + 1.0f;
  if (v < 0.1f) v = 0.1f;
  r.previous_ratio = x / r.previous_delivery;
  r.previous_delivery = x;
  return v;
}

namespace {

uint16_t ceil_u16(float value) {
  const float c = std::ceil(value);
  if (!(c > 0.0f)) return 0;
  return c >= 65535.0f ? uint16_t(65535) : uint16_t(c);
}

}  // namespace

void apply_control(request_pacing& pace, float v) {
  uint32_t multiplier = pace.multiplier;
  uint32_t slots = pace.slots;
  // Above 1, the slots grow first, so 4 slots at v 1.5 become 6; once the multiplier is 2 or more,
  // it is scaled by v - 1 instead.
  if (v > 1.0f) {
    if (multiplier < 2)
      slots = ceil_u16(float(slots) * v);
    else
      multiplier = ceil_u16(float(multiplier) * (v - 1.0f));
  } else {
    // At or below 1, the slots shrink first; with one slot left, the multiplier is scaled by 1.3 -
    // v, so 2 at v 0.5 gives ceil(1.6) = 2.
    if (slots == 1)
      multiplier = ceil_u16(float(multiplier) * (1.3f - v));
    else
      slots = ceil_u16(float(slots) * v);
  }
  pace.multiplier = uint16_t(std::clamp<uint32_t>(multiplier, 1, 10));
  pace.slots = uint16_t(std::max<uint32_t>(slots, 1));
}

void request_control(request_pacing& pace, float x, uint32_t t) {
  if (t - pace.control.tick < 500) return;
  pace.control.tick = t;
  apply_control(pace, control_value(pace.control, x));
}

void download_peer::send_leave() { send_id_message(peer_protocol::kDownloadStop); }

void download_peer::reset(node_context* n, const rid& id, piece_window* w) {
  pace.estimate = 100;
  pace.timeout = 200;
  pace.slots = kSlots;
  pace.slot_cap = kSlots;
  pace.multiplier = 1;
  request_counter = 0;
  last_send = 0;
  delivery = delivery_record{};
  resource = id;
  window = w;
  attach(n);
  refill();
}

void download_peer::refill() {
  slots.clear();
  // Sequence numbers keep rising across refills, so a reply to a cleared slot finds no match in
  // piece_received.
  for (uint16_t i = 0; i < pace.slots; ++i) slots.emplace(++request_counter, request_slot{});
}

float download_peer::upload_ratio() const {
  if (!node) return 0.0f;
  float down = 0.0f, up = 0.0f;
  for (int i = 0; i < node_context::kRingSize; ++i) {
    down += node->download_ring[i];
    up += node->upload_ring[i];
  }
  // With no download speed in the rings, the upload total itself is returned.
  return down > 0.0f ? up / down : up;
}

void download_peer::send_piece_request() {
  if (!window || !node) return;
  if (slots.empty()) refill();
  auto slot = std::find_if(slots.begin(), slots.end(),
                           [](const auto& entry) { return entry.second.timeout == 0; });
  if (slot == slots.end()) return;
  const uint32_t t = now();
  piece_request_body request;
  request.count = window->pick_pieces(pace.timeout, t, request.pieces,
                                      peer_protocol::kMaxRequestPieces);
  if (request.count == 0) {
    update_delivery();
    update_delivery();
    // With nothing to ask for, the free slot is dropped; refill restores the full set once every
    // slot is gone.
    slots.erase(slot);
    return;
  }
  slot->second.piece_count = request.count;
  slot->second.send_tick = t;
  slot->second.timeout = pace.timeout;
  request.resource = resource;
  std::memcpy(request.sender, node->self.node_id, 16);
  request.sequence = slot->first;
  request.tick = t;
  request.progress = window->progress();
  request.ratio = upload_ratio();
  send_message(node->socket, peer_protocol::kPieceRequest, request, ip, port);
  delivery.requested += request.count;
  update_delivery();
}

void download_peer::piece_received(uint32_t sequence, uint32_t bytes) {
  const uint32_t t = now();
  last_activity = t;
  meter.push(bytes, t);
  auto slot = slots.find(sequence);
  if (slot == slots.end()) return;
  // The sample runs from the slot's send tick, so every piece of a multi-piece request is timed
  // from the same send.
  rtt_update(pace, t - slot->second.send_tick);
  delivery.received += 1;
  update_delivery();
  // Once every piece of the request is in, its slot is freed and another request goes out at once.
  if (++slot->second.received == slot->second.piece_count) {
    slots.erase(slot);
    send_piece_request();
  }
}

void download_peer::update_delivery() {
  const uint32_t t = now();
  if (t - delivery.tick < kDeliveryPeriodMs) return;
  // The share of requests answered, blended with the previous value: a value of 80 with 40
  // received of 50 requested gives (80 + 40) × 100 / 150 = 80.
  const float value = (delivery.value + float(delivery.received)) * 100.0f /
                      (float(delivery.requested) + 100.0f);
  delivery.value = std::min(value, 100.0f);
  delivery.requested = 0;
  delivery.received = 0;
  delivery.tick = t;
}

void download_peer::peer_tick(uint32_t t, bool active) {
  meter.update(t);
  if (!active) return;
  update_delivery();
  if (t % 500 == 0) {
    request_control(pace, delivery.value, t);
    pace.slots = std::max<uint16_t>(std::min(pace.slots, pace.slot_cap), 1);
  }
  // Requests are spaced by the multiplier times the round-trip estimate, for example 2 × 100 = 200
  // ms.
  if (uint64_t(t - last_send) >= uint64_t(pace.multiplier) * pace.estimate) {
    last_send = t;
    send_piece_request();
  }
  for (auto it = slots.begin(); it != slots.end();) {
    const request_slot& s = it->second;
    // A slot is dropped once it is older than its own timeout, while free slots (piece_count 0)
    // are kept.
    if (s.piece_count && s.timeout < t - s.send_tick)
      it = slots.erase(it);
    else
      ++it;
  }
  if (last_find_peers == 0 || t - last_find_peers > kFindPeersPeriodMs) {
    id_peer_body ask;
    ask.resource = resource;
    ask.peer = node->self;
    send_message(node->socket, peer_protocol::kFindPeers, ask, ip, port);
    last_find_peers = t;
  }
}
