#pragma once
// Segment storage of one download module: start frame -> the in-memory image of that segment.
// Frames are signed 64-bit; sizes and indexes 32-bit. Nothing touches the disk.
#include <cstdint>
#include <utility>

#include "peers/peer_id.h"
#include "net/segment_bitmap.h"

namespace livepeer {

// One segment image. The block operations work only once a header has been set; before that
// they fail (false, -1 or null).
class I_file {
 public:
  virtual ~I_file() = default;
  virtual void reset() = 0;
  // A new buffer of `size` bytes, after reset; null on failure.
  virtual uint8_t* alloc(int32_t size) = 0;
  virtual bool set_header(const uint8_t* data, int32_t length, const peer_id& source) = 0;
  virtual bool put_block(int64_t frame, const uint8_t* data, int32_t length,
                         const peer_id& source) = 0;
  virtual bool put_blocks(int64_t first_frame, int32_t n, const uint8_t* data, int32_t length) = 0;
  // Null before set_header.
  virtual const segment_bitmap* bitmap() const = 0;
  virtual int64_t start_frame() const = 0;
  virtual int32_t total_size() const = 0;
  virtual int32_t header_size() const = 0;
  virtual int32_t block_size(int64_t frame) const = 0;
  virtual const uint8_t* block_data(int64_t frame, int32_t* length) const = 0;
  virtual const uint8_t* blocks_data(int64_t first_frame, int32_t n, int32_t* length) const = 0;
  virtual int64_t frame_of(int32_t index) const = 0;
  virtual int32_t index_of(int64_t frame) const = 0;
  virtual const uint8_t* buffer() const = 0;
  // (offset in the buffer, length) of a block.
  virtual bool locate(int64_t frame, std::pair<int32_t, int32_t>* out) const = 0;
  // Creation time in local unix seconds.
  virtual int32_t time() const = 0;
};

// Every block present.
inline bool is_complete(const I_file* f) {
  const segment_bitmap* b = f ? f->bitmap() : nullptr;
  return b && b->complete();
}

class I_storage {
 public:
  // Deletes every image.
  virtual ~I_storage() = default;
  // Nothing when the start frame is already held.
  virtual void add(int64_t start_frame, int32_t time) = 0;
  virtual void remove_first() = 0;
  virtual void remove(int64_t start_frame) = 0;
  // 0 when empty.
  virtual int64_t first_start() const = 0;
  // The next higher key when `start_frame` is a key; the lowest key when that is above
  // `start_frame`; else -1.
  virtual int64_t next_start(int64_t start_frame) const = 0;
  virtual int32_t count() const = 0;
  // The lowest start frames in ascending order, at most `max`; answers how many were written.
  virtual int32_t list_starts(int64_t* out, int32_t max) const = 0;
  // Null when absent. Owned by the storage.
  virtual I_file* get(int64_t start_frame) = 0;
  virtual bool step() = 0;
};

// Null when memory runs out.
I_storage* create_storage();

}  // namespace livepeer
