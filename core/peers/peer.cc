/*
 * Base peer behaviour: attach takes the node, restamps activity and clears the address, and id
 * messages carry the node's own 16-byte id to the stored address, sent only once a node is
 * attached.
 */
#include "peers/peer.h"

#include <algorithm>

#include "peers/node_context.h"
#include "peers/peer_messages.h"

void peer::attach(node_context* n) {
  node = n;
  last_activity = now();
  ip = 0;
  port = 0;
}

void peer::send_leave() { send_id_message(peer_protocol::kPeerLeave); }

uint32_t peer::now() const { return node ? node->now() : 0; }

void peer::send_id_message(uint8_t type) {
  if (!node) return;
  id_body body;
  std::copy(node->self.node_id, node->self.node_id + 16, body.id);
  send_message(node->socket, type, body, ip, port, false);
}
