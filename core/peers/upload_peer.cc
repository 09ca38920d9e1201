/*
 * Resets an upload peer's per-admission state when it is attached, and sends upload_stop when it
 * leaves.
 */
#include "peers/upload_peer.h"

#include "peers/peer_messages.h"

void upload_peer::attach(node_context* n) {
  peer::attach(n);
  attach_tick = last_activity;
  progress = 0.0f;
  ratio = 0.0f;
  priority = 0;
  meter = speed_meter{};
}

void upload_peer::send_leave() { send_id_message(peer_protocol::kUploadStop); }
