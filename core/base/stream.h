#pragma once
// The engine's cache files as the scheduler, the uploader and the candidate pool use them.
#include <cstdint>
#include <string>

#include "base/rid.h"

class DataVault;

class stream {
 public:
  // A resource to announce; false when there is none.
  virtual bool pick_resource(rid& out) = 0;
  virtual bool has_data(const rid& id, uint32_t offset_low, uint32_t offset_high) = 0;
  // False when the file was found but could not be read; true with 0 bytes when none was found.
  virtual bool read(std::string& name, const rid& id, uint64_t offset, uint8_t* buffer,
                    uint32_t length, int32_t& bytes_read) = 0;
  // True when the bytes were stored (a finished file stores nothing and answers true).
  virtual bool write(std::string& name, const rid& id, uint64_t offset, const uint8_t* data,
                     uint32_t length, uint64_t file_length) = 0;
  virtual void complete(std::string& name, rid& id) = 0;
  virtual void remove(const std::string& name) = 0;
  virtual void segment_done(const std::string& name, const rid& id, uint64_t offset,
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
