#pragma once
// The cache file of a video still being fetched. Its first 16 units stay in memory; the 17th
// creates "<name>.core.tmp" (or "<base>(n).<ext>.core.tmp" when taken) at full length followed by
// a trailer: 16 signature bytes, the rid, the length (u64) and 64 segment records of 29 bytes
// {done u8, MD5[16], offset u64, length u32}, all little-endian; the file is length + 1896 bytes.
// complete() cuts the trailer and renames the file to its finished name without replacing one.
#include <cstdint>
#include <memory>
#include <string>

#include "cache/file.h"

class partial_file : public file {
 public:
  static constexpr uint32_t kUnitSize = 131072;
  static constexpr uint32_t kUnitSlots = 16;
  static constexpr uint32_t kSegmentRecords = 64;
  static constexpr uint32_t kRecordSize = 29;
  static constexpr uint32_t kTableSize = kSegmentRecords * kRecordSize;  // 1856
  static constexpr uint32_t kHeadSize = 40;
  static constexpr uint32_t kTrailerSize = kHeadSize + kTableSize;  // 1896
  static const uint8_t kSignature[16];

  partial_file(const std::atomic<bool>* stopped, DataVault* records);
  ~partial_file() override;

  // Before the first unit: the rid, the path and the length of the download. With 16 units held
  // it is the flush (false when the disk file could not be made).
  bool first_write_setup(const rid& id, const std::string& path, uint64_t length);
  // Takes a rid learnt after the file was made (also into the trailer once on disk).
  void learn_id(const rid& id);

  bool has_segment(uint64_t offset) override;
  void drop_cache() override;
  bool read(uint64_t offset, uint8_t* buffer, uint32_t length, int32_t& bytes_read) override;
  bool write(uint64_t offset, const uint8_t* data, uint32_t length) override;
  void segment_done(uint64_t offset, uint32_t length, const uint8_t digest[16]) override;
  void forget_segment(uint64_t offset) override;
  void complete() override;
  void discard() override;
  void set_name(const std::string& path) override;
  bool open() override;

  // Why the last open() failed: the download record was missing (the file may be taken up once a
  // download of it registers).
  bool open_lacked_entry() const { return open_lacked_entry_; }
  bool flushed();
  bool completed();
  std::string temporary_path();
  // The name a found file stands under besides its path: the path without its ".core.tmp".
  static std::string finished_name_of(const std::string& path);

 private:
  struct segment_record {
    uint8_t done = 0;
    uint8_t md5[16] = {};
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  struct unit_slot {
    // A share of the file's one block of unit buffers, or a buffer of its own after drop_cache.
    std::shared_ptr<uint8_t> buffer;
    uint32_t length = 0;
    uint64_t offset = 0;
  };

  bool flush();
  bool store_unit(uint64_t offset, const uint8_t* data, uint32_t length);
  bool write_to_disk(uint64_t offset, const uint8_t* data, uint32_t length);
  void encode_trailer(uint8_t* out) const;
  void encode_table(uint8_t* out) const;
  // The segment table into the file on disk; false (logged) when it cannot be written.
  bool write_table();
  // The length of segment `index` in a plan of `size`-byte segments.
  uint64_t planned_length(uint64_t index, uint32_t size) const;
  void log_once(const char* what, int error);

  segment_record segments_[kSegmentRecords];
  std::string temporary_path_;
  bool completed_ = false;
  bool discarded_ = false;
  bool open_lacked_entry_ = false;
  bool failure_logged_ = false;
  // The memory record.
  bool flushed_ = false;
  std::string memory_path_;
  rid memory_rid_;
  uint64_t memory_length_ = 0;
  uint32_t unit_count_ = 0;
  unit_slot slots_[kUnitSlots];
};
