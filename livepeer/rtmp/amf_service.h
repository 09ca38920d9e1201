#pragma once
// The local RTMP service: it plays every live stream to the Flash players on the RTMP port and
// tells the registry how long a stream has been without a player. The download modules feed it
// complete segments through its I_data_recver side.
#include <cstdint>

#include "module/data_recver.h"
#include "net/interfaces.h"
#include "net/stream_ids.h"

namespace livepeer {

class I_amf_service : public I_controlBase, public I_data_recver {
 public:
  // Listens on 127.0.0.1 at the given port or the first free one above it (up to 65535); the
  // port actually listened on, 0 when none could be bound.
  virtual uint16_t listen_from(uint16_t port) = 0;
  // An existing stream is kept as it is.
  virtual void add_stream(const stream_ids& ids) = 0;
  // Its players stay connected and silent.
  virtual void remove_stream(const stream_ids& ids) = 0;
  // -1 for an unknown stream; 0 while it has a player; otherwise the milliseconds since its last
  // player left, since it started playing out, or (never played out) since it was added.
  virtual int idle_ms(const stream_ids& ids) = 0;
};

// Null when memory runs out or the TCP engine cannot start. The caller owns the service.
I_amf_service* create_amf_service();

}  // namespace livepeer
