#pragma once
// What a peer session reports to its owner, the download module.
#include <cstdint>

namespace livepeer {

struct peer_context;

class I_peer_protocol_handler {
 public:
  virtual ~I_peer_protocol_handler() = default;
  // The handshake of this connection is complete; false refuses the peer.
  virtual bool on_peer_ready(peer_context* ctx) = 0;
  // The payload of one message frame (byte 0 is the message type); false refuses it.
  virtual bool on_message(peer_context* ctx, const uint8_t* payload, uint32_t length) = 0;
  virtual void send_to_peer(peer_context* ctx, const uint8_t* bytes, uint32_t length) = 0;
};

}  // namespace livepeer
