#pragma once
// The cache file of a video still being fetched. Its first 16 units stay in memory; the 17th
// creates "<name>.core.tmp" at full length followed by a trailer: 16 signature bytes, the rid, the
// length (u64) and 64 segment records of 29 bytes {done u8, MD5[16], offset u64, length u32}, all
// little-endian; the file is length + 1896 bytes. complete() cuts the trailer and renames the file
// to its finished name without replacing one. A name that is taken on disk at either step moves on
// to the next number of its family ("H(2).flv" after "H(1).flv", never "H(1)(1).flv").
//
// The file knows which units it holds, in memory or on disk: a read gets only those bytes (never
// the zeros of a hole), a unit whose write failed stays in memory until the disk takes it, and a
// segment record reaches the disk only once every unit of its segment is there. A unit that cannot
// be read back (EIO), is written again and fails again is kept in memory from its next write on:
// the origin is asked for it twice at the most, and the file, which the disk cannot hold whole,
// stays partial.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  bool segment_digest(uint64_t offset, uint8_t digest[16]) override;
  void drop_cache() override;
  bool read(uint64_t offset, uint8_t* buffer, uint32_t length, int32_t& bytes_read) override;
  // lost: the disk file is gone.
  outcome write(uint64_t offset, const uint8_t* data, uint32_t length) override;
  outcome segment_done(uint64_t offset, uint32_t length, const uint8_t digest[16]) override;
  void forget_segment(uint64_t offset) override;
  // not_stored while a held unit cannot reach the disk, the rename fails or a unit of the video is
  // not held (its segment no longer counts as held); lost when the disk file is gone.
  outcome complete() override;
  void discard() override;
  void set_name(const std::string& path) override;
  bool open() override;

  // Why the last open() failed: the download record was missing (the file may be taken up once a
  // download of it registers).
  bool open_lacked_entry() const { return open_lacked_entry_; }
  bool flushed();
  bool completed();
  // Held units that wait in memory for the disk to take them.
  uint32_t units_in_memory();
  std::string temporary_path();
  // Whether a partial file on disk ends in a trailer: found (then the rid and the video's length it
  // names), none (the file was read, or is not there, and holds none) or unread (it could not be
  // opened or read now: nothing is known of it).
  enum class trailer { found, none, unread };
  static trailer read_trailer(const std::string& path, rid& id, uint64_t& length);
  // The rid and the video's length a partial file on disk names in its trailer; false when it has
  // no trailer or could not be read.
  static bool read_identity(const std::string& path, rid& id, uint64_t& length);
  // The ranges [offset, offset + length) of the video that the trailer of the partial file at
  // `path` records as done (as written, not checked); false when it has no trailer.
  static bool read_done_ranges(const std::string& path,
                               std::vector<std::pair<uint64_t, uint64_t>>& ranges);
  // The name a found file stands under besides its path: the path without its ".core.tmp".
  static std::string finished_name_of(const std::string& path);
  // The pwrite every disk write of a partial file goes through; null puts the system's back. For
  // tests, which fill the disk.
  using pwrite_call = ssize_t (*)(int fd, const void* data, size_t size, off_t offset);
  static void set_pwrite_call(pwrite_call call);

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

  // Where a unit is.
  enum unit_state : uint8_t { kMissing = 0, kInMemory = 1, kOnDisk = 2 };

  bool flush();
  bool store_unit(uint64_t offset, const uint8_t* data, uint32_t length);
  outcome write_to_disk(uint64_t offset, const uint8_t* data, uint32_t length);
  // The held units still in memory to the disk (then the table, when it lags behind).
  outcome write_held_units();
  void encode_trailer(uint8_t* out) const;
  // A record goes out only for a segment whose units are all on disk.
  void encode_table(uint8_t* out) const;
  // The segment table into the file on disk (logged when it cannot be written).
  outcome write_table();
  // The length of segment `index` in a plan of `size`-byte segments.
  uint64_t planned_length(uint64_t index, uint32_t size) const;
  void log_once(const char* what, int error);
  size_t unit_of(uint64_t offset) const { return size_t(offset / kUnitSize); }
  // Whether every unit of [offset, offset + length) is at least `state`.
  bool units_at_least(uint64_t offset, uint64_t length, unit_state state) const;
  void set_units(uint64_t offset, uint64_t length, unit_state state);
  // A done record whose units are not all on disk yet: it is not written to the table.
  bool record_waits(const segment_record& r) const;
  bool any_record_waits() const;
  // The slot holding the unit at `offset`, or null.
  unit_slot* slot_of(uint64_t offset);
  // The unit at `offset` failed to be read for good (`error`): it and its segment are not held.
  void unreadable_unit(uint64_t offset, int error);
  // Segments whose units are not all held any more are no longer counted.
  void unhold_incomplete_segments();

  // A unit written over after it failed to be read, and that fails again, is kept in memory from
  // its next write on (at most kUnitSlots of them): the file then stays partial.
  static constexpr uint8_t kReadFailuresBeforeMemory = 2;
  bool keep_in_memory(uint64_t offset, const uint8_t* data, uint32_t length);
  std::map<uint64_t, uint8_t> bad_units_;  // unit offset -> reads that failed (EIO and the like)
  std::map<uint64_t, std::vector<uint8_t>> memory_units_;

  segment_record segments_[kSegmentRecords];
  std::string temporary_path_;
  bool completed_ = false;
  bool discarded_ = false;
  bool open_lacked_entry_ = false;
  bool failure_logged_ = false;
  // A record waits for its units to reach the disk, or the last table write failed.
  bool table_behind_ = false;
  std::vector<uint8_t> units_;  // a unit_state per unit of the video
  // The memory record.
  bool flushed_ = false;
  std::string memory_path_;
  rid memory_rid_;
  uint64_t memory_length_ = 0;
  uint32_t unit_count_ = 0;
  unit_slot slots_[kUnitSlots];
};
