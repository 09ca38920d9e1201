#pragma once
// The sink through which a download module hands its stream to the local RTMP service: complete
// segments in start-frame order, the stream's parameter text, and a look at the play backlog.
#include <cstdint>
#include <string>

#include "net/stream_ids.h"

namespace livepeer {

// One complete segment file of a stream. The bytes belong to the caller for the duration of the
// call; the sink copies what it keeps.
struct segment_feed {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  stream_ids ids;
};

class I_data_recver {
 public:
  virtual ~I_data_recver() = default;
  // Segments that fail the whole-segment check, or of an unknown stream, are dropped.
  virtual void on_segment(const segment_feed& segment) = 0;
  // The stream's backlog in milliseconds (the runtime field play_buffer_times); 0 for an
  // unknown stream.
  virtual int stream_stat(const stream_ids& ids) = 0;
  // The stream's parameter text, as its time server sent it; ignored for an unknown stream.
  virtual void apply_config(const stream_ids& ids, const std::string& text) = 0;
};

}  // namespace livepeer
