#pragma once
// A source of a video's bytes: the HTTP sources (http, http_downloader) and the peer source (p2p).
// The sink, the job's scheduler, receives the fetched units.
#include <cstdint>
#include <string>

class downloader {
 public:
  // What a source hands its bytes to.
  class recv_handler {
   public:
    // One unit (131072 bytes, the last unit of a video shorter) at the given offset. `release`
    // ends the source's run. `caller_value` is ignored. False asks a peer source to stop.
    virtual bool on_data(uint32_t offset_low, uint32_t offset_high, const uint8_t* unit,
                         bool release, int caller_value) = 0;
    // Makes the segment at the offset free for another source (flag 0 after a failed run).
    virtual void reset_segment(uint32_t offset_low, uint32_t offset_high, uint8_t flag) = 0;

   protected:
    ~recv_handler() = default;
  };

  virtual void set_source(const std::string& address, int64_t file_length) = 0;
  virtual void set_sink(recv_handler* sink) = 0;
  // Starts a run of `length` bytes at the offset; false while the source is busy.
  virtual bool start(uint32_t offset_low, uint32_t offset_high, uint32_t length, uint32_t tick) = 0;
  virtual void stop() = 0;
  virtual void tick(uint32_t tick) = 0;
  virtual bool idle() = 0;
  // Kilobytes per second.
  virtual float speed() = 0;

 protected:
  ~downloader() = default;
};
