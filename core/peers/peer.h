#pragma once
// The base of the engine's three kinds of peer: a download peer (a holder a download fetches
// from), an upload peer (a node the uploader serves) and a candidate of the pool. A peer knows the
// node it speaks for, the remote node's record, when it was last active and the address its
// messages go to. Peers live in fixed pools of their owners and run under their owners' locks.
#include <cstdint>

#include "peers/peer_info.h"

class node_context;

class peer {
 public:
  peer() = default;
  virtual ~peer() = default;
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  // Takes the node (not owned): last activity now, address cleared.
  virtual void attach(node_context* node);
  // Tells the remote node that this side leaves: peer_leave with the own id (subclasses send
  // their own message instead).
  virtual void send_leave();

  // Whether a datagram from ip:port (network order) comes from this peer's address.
  bool sent_from(uint32_t source_ip, uint16_t source_port) const {
    return ip != 0 && source_ip == ip && source_port == port;
  }
  void set_address(uint32_t source_ip, uint16_t source_port) {
    ip = source_ip;
    port = source_port;
  }
  uint32_t now() const;

  node_context* node = nullptr;
  peer_info remote;
  uint32_t last_activity = 0;
  uint32_t ip = 0;    // network order; 0 while unknown
  uint16_t port = 0;  // network order

 protected:
  // One id message (peer_leave, download_stop, upload_stop) with the own id to the address.
  void send_id_message(uint8_t type);
};
