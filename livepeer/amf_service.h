#pragma once
// The local RTMP service: it plays every live stream to the Flash players on the RTMP port and
// tells the registry how long a stream has been without a player. The download modules feed it
// complete segments through its I_data_recver side.
#include <cstdint>
#include <string>

#include "interfaces.h"
#include "stream_ids.h"

namespace livepeer {

// One complete segment of a stream. The bytes belong to the caller for the duration of the call.
struct segment_feed {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  stream_ids ids;
};

class I_data_recver {
 public:
  virtual ~I_data_recver() = default;
  virtual void on_segment(const segment_feed& segment) = 0;
  // The stream's backlog in milliseconds; 0 for an unknown stream.
  virtual int stream_stat(const stream_ids& ids) = 0;
  // The stream's parameter text, as its time server sent it.
  virtual void apply_config(const stream_ids& ids, const std::string& text) = 0;
};

class I_amf_service : public I_controlBase, public I_data_recver {
 public:
  // The port actually listened on (the given one or a following one), 0 when none could be bound.
  virtual uint16_t listen_from(uint16_t port) = 0;
  // An existing stream is kept as it is.
  virtual void add_stream(const stream_ids& ids) = 0;
  virtual void remove_stream(const stream_ids& ids) = 0;
  // -1 for an unknown stream, 0 while it has a player or has not started playing out, otherwise
  // the milliseconds since it started or since its last player left.
  virtual int idle_ms(const stream_ids& ids) = 0;
};

// Null when memory runs out. The caller owns the service.
I_amf_service* create_amf_service();

}  // namespace livepeer
