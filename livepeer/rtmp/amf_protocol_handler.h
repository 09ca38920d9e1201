#pragma once
// What a stream cache sends through: the local RTMP service, which owns the player connections.
#include <cstdint>

#include "net/interfaces.h"

namespace livepeer {

class I_amf_protocol_handler {
 public:
  virtual ~I_amf_protocol_handler() = default;
  // With a payload (header bytes 4-6 long; never null, even when empty): one media or script
  // message for the player. Without: the status controls "reset", "start" and "access", in this
  // order; the result is the last one's. `flag` is passed along and not used.
  virtual bool on_protocol_event(conn_t connection, const uint8_t* payload, const uint8_t* header,
                                 int flag) = 0;
  // Unsubscribes and closes one player connection.
  virtual void drop_connection(conn_t connection) = 0;
};

}  // namespace livepeer
