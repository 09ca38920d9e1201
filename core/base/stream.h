#pragma once
// The engine's cache files as the scheduler, the uploader and the candidate pool use them.
//
// A download names its calls with its cache file name and is answered from its own file only:
// another file of the same rid (a second address of the video, a copy the scan found) never
// answers for it. Calls without a name (a peer's request) go by the rid, and a read is served by
// the same file that answered has_data for that offset.
#include <cstdint>
#include <string>

#include "base/rid.h"

class DataVault;

class stream {
 public:
  // What became of a write, a segment record or a completion.
  enum class outcome {
    stored,
    // Not this time (a full disk, a name refused): what the download counted still holds.
    not_stored,
    // The download's file is gone from disk and forgotten: nothing it counted as stored is there
    // any more, and its next write starts a new file.
    lost,
  };

  // A resource to announce; false when there is none.
  virtual bool pick_resource(rid& out) = 0;
  // Whether a file of the rid holds the verified segment at the offset.
  virtual bool has_data(const rid& id, uint32_t offset_low, uint32_t offset_high) = 0;
  // Whether the download's own file `name` holds the verified segment at `offset`; `digest` gets
  // the MD5 recorded for it and `recorded` says whether there is one (a finished file keeps none).
  virtual bool holds_segment(const std::string& name, uint64_t offset, uint8_t digest[16],
                             bool& recorded) = 0;
  // `bytes_read` of a read that could not be made this time (no descriptor or memory left): the
  // file holds what it held, and the read may be tried again.
  static constexpr int32_t kReadNotNow = -1;
  // Only bytes the file holds: 0 where it holds none. False when the file was found gone from disk,
  // or cannot be read for good as a whole (it is forgotten, and deleted); true with 0 bytes when
  // none was found; true with kReadNotNow when the file could not be read now. A unit of a partial
  // file that cannot be read for good (a bad sector) is held no more, nor is its segment: the read
  // answers the bytes before it, then 0.
  virtual bool read(std::string& name, const rid& id, uint64_t offset, uint8_t* buffer,
                    uint32_t length, int32_t& bytes_read) = 0;
  // A finished file stores nothing and answers not_stored: a unit is counted only where it is held.
  virtual outcome write(std::string& name, const rid& id, uint64_t offset, const uint8_t* data,
                        uint32_t length, uint64_t file_length) = 0;
  // not_stored: the file is left as it was and the completion may be tried again.
  virtual outcome complete(std::string& name, rid& id) = 0;
  virtual void remove(const std::string& name) = 0;
  // not_stored: the file does not hold every byte of the segment, which is to be fetched again.
  virtual outcome segment_done(const std::string& name, const rid& id, uint64_t offset,
                               uint32_t length, const uint8_t digest[16]) = 0;
  // The segment at `offset` failed its check: the file no longer counts it as held.
  virtual void forget_segment(const std::string& name, const rid& id, uint64_t offset) = 0;
  virtual std::string directory() = 0;
  // The rid of the cached file `name`; `out` is left as it is when there is none.
  virtual void resource_id(const std::string& name, rid& out) = 0;
  virtual void set_data_vault(DataVault* store) = 0;

 protected:
  ~stream() = default;
};
