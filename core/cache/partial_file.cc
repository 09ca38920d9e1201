#include "cache/partial_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cache/crash_point.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/rename.h"
#include "shared/coding.h"
#include "shared/md5.h"
#include "base/stru_download_info.h"

namespace {

const char kPartialSuffix[] = ".core.tmp";
constexpr int kMaxNumber = 100000;

std::atomic<partial_file::pwrite_call> pwrite_hook{nullptr};

bool pwrite_all(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  const partial_file::pwrite_call call = pwrite_hook.load();
  while (size > 0) {
    ssize_t n =
        call ? call(fd, data, size, off_t(offset)) : ::pwrite(fd, data, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

// Reads up to size bytes; the count read, or -1 on an error.
ssize_t pread_full(int fd, uint8_t* data, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, data + got, size - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// The unit buffers of a new file in one block, on a huge page where the kernel allows it: filling
// them costs one page fault instead of one per 4 KiB, and freeing them (at the flush) one unmapping
// instead of one per buffer, each of which stops the process's other threads for a TLB flush.
std::shared_ptr<uint8_t> unit_block(size_t size) {
  constexpr size_t kHugePage = size_t(2) << 20;
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
  ::madvise(p, rounded, MADV_HUGEPAGE);
  return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

}  // namespace

const uint8_t partial_file::kSignature[16] = {0x23, 0x46, 0x4A, 0x9D, 0x83, 0xAF, 0x41, 0x88,
                                              0xA9, 0x67, 0xAD, 0x8D, 0x3D, 0x51, 0x4F, 0x87};

partial_file::partial_file(const std::atomic<bool>* stopped, DataVault* records)
    : file(stopped, records) {
  std::shared_ptr<uint8_t> block = unit_block(size_t(kUnitSlots) * kUnitSize);
  for (uint32_t i = 0; i < kUnitSlots; ++i)
    slots_[i].buffer = std::shared_ptr<uint8_t>(block, block.get() + size_t(i) * kUnitSize);
}

partial_file::~partial_file() = default;

void partial_file::set_pwrite_call(pwrite_call call) { pwrite_hook.store(call); }

std::string partial_file::finished_name_of(const std::string& path) {
  size_t tmp = path.rfind(kPartialSuffix);
  return tmp == std::string::npos ? path : path.substr(0, tmp);
}

void partial_file::set_name(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  file::set_name(path);
  temporary_path_ = path;
}

bool partial_file::flushed() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return flushed_;
}

bool partial_file::completed() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return completed_;
}

std::string partial_file::temporary_path() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return temporary_path_;
}

void partial_file::log_once(const char* what, int error) {
  if (failure_logged_) return;
  failure_logged_ = true;
  platform::debug_printf("partial_file: %s %s failed (errno %d)\n", what,
                         (temporary_path_.empty() ? memory_path_ : temporary_path_).c_str(), error);
}

uint64_t partial_file::planned_length(uint64_t index, uint32_t size) const {
  uint64_t start = index * size;
  if (start >= length_) return 0;
  return std::min<uint64_t>(size, length_ - start);
}

uint32_t partial_file::units_in_memory() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  uint32_t n = 0;
  for (uint8_t state : units_) n += state == kInMemory;
  return n;
}

bool partial_file::units_at_least(uint64_t offset, uint64_t length, unit_state state) const {
  if (length == 0) return false;
  for (size_t k = unit_of(offset); k <= unit_of(offset + length - 1); ++k)
    if (k >= units_.size() || units_[k] < state) return false;
  return true;
}

void partial_file::set_units(uint64_t offset, uint64_t length, unit_state state) {
  if (length == 0) return;
  for (size_t k = unit_of(offset); k <= unit_of(offset + length - 1) && k < units_.size(); ++k)
    units_[k] = state;
}

bool partial_file::record_waits(const segment_record& r) const {
  return r.done && !units_at_least(r.offset, r.length, kOnDisk);
}

bool partial_file::any_record_waits() const {
  for (const segment_record& r : segments_)
    if (record_waits(r)) return true;
  return false;
}

partial_file::unit_slot* partial_file::slot_of(uint64_t offset) {
  for (unit_slot& slot : slots_)
    if (slot.buffer && slot.length > 0 && slot.offset == offset) return &slot;
  return nullptr;
}

void partial_file::unhold_incomplete_segments() {
  for (uint32_t i = 0; i < kSegmentRecords; ++i) {
    const segment_record& r = segments_[i];
    if (!(bitmap_ & (uint64_t(1) << i)) && !r.done) continue;
    if (r.done && units_at_least(r.offset, r.length, kInMemory)) continue;
    bitmap_ &= ~(uint64_t(1) << i);
    segments_[i] = segment_record{};
  }
}

bool partial_file::first_write_setup(const rid& id, const std::string& path, uint64_t length) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  rid_ = id;
  length_ = length;
  const size_t units = size_t((length + kUnitSize - 1) / kUnitSize);
  if (units_.size() != units) units_.assign(units, kMissing);
  _STRU_DOWNLOAD_INFO* info = entry();
  if (!info) return false;
  if (info->segment_size == 0 && !file_segment_plan(info, length)) return false;
  if (unit_count_ == 0) {
    current_name_ = path;
    memory_path_ = path;
    memory_rid_ = id;
    memory_length_ = length;
    return true;
  }
  return flush();
}

void partial_file::learn_id(const rid& id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (id.empty() || !rid_.empty()) return;
  rid_ = id;
  memory_rid_ = id;
  if (!flushed_ || completed_ || discarded_) return;
  int fd = ::open(temporary_path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (!pwrite_all(fd, id.bytes, 16, length_ + 16)) log_once("recording the rid in", errno);
  ::close(fd);
}

void partial_file::encode_table(uint8_t* out) const {
  std::memset(out, 0, kTableSize);
  for (uint32_t i = 0; i < kSegmentRecords; ++i) {
    const segment_record& r = segments_[i];
    // After a restart a record is believed once its bytes match: bytes that never reached the
    // disk must not be described.
    if (record_waits(r)) continue;
    uint8_t* p = out + i * kRecordSize;
    p[0] = segments_[i].done;
    std::memcpy(p + 1, segments_[i].md5, 16);
    orvo::EncodeFixed64LE(p + 17, segments_[i].offset);
    orvo::EncodeFixed32LE(p + 25, segments_[i].length);
  }
}

void partial_file::encode_trailer(uint8_t* out) const {
  std::memcpy(out, kSignature, 16);
  std::memcpy(out + 16, rid_.bytes, 16);
  orvo::EncodeFixed64LE(out + 32, length_);
  encode_table(out + kHeadSize);
}

bool partial_file::flush() {
  if (memory_path_.empty()) return false;
  // Another file under the download's own name goes on to the next number of the same family,
  // where the cache finds it again (never "H(1)(1)").
  std::string plain;
  int first = 0;
  split_numbered_name(memory_path_, plain, first);
  std::string path;
  int fd = -1;
  bool folder_made = false;
  for (int n = first; n < kMaxNumber && fd < 0; ++n) {
    path = numbered_name(plain, n) + kPartialSuffix;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && !folder_made) {
      // The cache folder was removed under the engine: made again, as at the start.
      folder_made = true;
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0 &&
          ::mkdir(path.substr(0, slash).c_str(), 0700) == 0)
        platform::debug_printf("partial_file: made the cache folder %s again\n",
                               path.substr(0, slash).c_str());
      --n;
      continue;
    }
    if (fd < 0 && errno != EEXIST) {
      log_once("creating", errno);
      return false;
    }
  }
  if (fd < 0) return false;
  length_ = memory_length_;
  rid_ = memory_rid_;
  uint8_t trailer[kTrailerSize];
  encode_trailer(trailer);
  bool ok = pwrite_all(fd, trailer, kTrailerSize, length_);
  int error = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    platform::debug_printf("partial_file: writing the trailer of %s failed (errno %d)\n",
                           path.c_str(), error);
    return false;
  }
  temporary_path_ = path;
  current_name_ = path;
  crash_point("flush");
  return true;
}

bool partial_file::store_unit(uint64_t offset, const uint8_t* data, uint32_t length) {
  // A unit fetched again replaces its earlier copy.
  for (uint32_t i = 0; i < unit_count_; ++i) {
    unit_slot& slot = slots_[i];
    if (slot.buffer && slot.offset == offset) {
      std::memcpy(slot.buffer.get(), data, length);
      slot.length = length;
      set_units(offset, length, kInMemory);
      return true;
    }
  }
  if (unit_count_ >= kUnitSlots) return false;
  unit_slot& slot = slots_[unit_count_];
  if (!slot.buffer)
    slot.buffer = std::shared_ptr<uint8_t>(new uint8_t[kUnitSize](), std::default_delete<uint8_t[]>());
  std::memcpy(slot.buffer.get(), data, length);
  slot.offset = offset;
  slot.length = length;
  ++unit_count_;
  set_units(offset, length, kInMemory);
  return true;
}


file::outcome partial_file::write_to_disk(uint64_t offset, const uint8_t* data, uint32_t length) {
  int fd = ::open(temporary_path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    log_once("opening", error);
    return gone(error) ? outcome::lost : outcome::not_stored;
  }
  bool ok = pwrite_all(fd, data, length, offset);
  int error = errno;
  ::close(fd);
  if (!ok) {
    log_once("writing", error);
    return outcome::not_stored;
  }
  set_units(offset, length, kOnDisk);
  // A unit held in memory and fetched again is on disk now: its slot is done with.
  if (unit_slot* slot = slot_of(offset)) {
    slot->buffer.reset();
    slot->length = 0;
  }
  return outcome::stored;
}

file::outcome partial_file::write_held_units() {
  for (unit_slot& slot : slots_) {
    if (!slot.buffer || slot.length == 0 || units_[unit_of(slot.offset)] != kInMemory) continue;
    const outcome o = write_to_disk(slot.offset, slot.buffer.get(), slot.length);
    if (o != outcome::stored) return o;
  }
  if (!table_behind_) return outcome::stored;
  return write_table();
}

file::outcome partial_file::write(uint64_t offset, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (discarded_ || !data || length > kUnitSize) return outcome::not_stored;
  if (offset > length_ || length > length_ - offset) {
    platform::debug_printf("partial_file: %u bytes at %llu lie outside %s, dropped\n", length,
                           static_cast<unsigned long long>(offset), current_name_.c_str());
    return outcome::not_stored;
  }
  // A finished file is not written any more, and says so: a download that counted such a unit as
  // stored would play the finished file's bytes as its own.
  if (completed_ && flushed_) return outcome::not_stored;
  if (!flushed_) {
    if (store_unit(offset, data, length)) return outcome::stored;
    // The 17th unit: the held units go to a new disk file first.
    flushed_ = true;
    if (!first_write_setup(memory_rid_, memory_path_, memory_length_)) {
      flushed_ = false;
      return outcome::not_stored;
    }
    unit_count_ = 0;
    // The records made before the flush wait for their units: the trailer went out without them.
    table_behind_ = any_record_waits();
  }
  // Units that did not reach the disk yet go first; the ones that still cannot stay in memory.
  const outcome held = write_held_units();
  if (held == outcome::lost) return held;
  if (keep_in_memory(offset, data, length)) return outcome::stored;
  return write_to_disk(offset, data, length);
}

bool partial_file::keep_in_memory(uint64_t offset, const uint8_t* data, uint32_t length) {
  auto failed = bad_units_.find(offset);
  if (failed == bad_units_.end() || failed->second < kReadFailuresBeforeMemory) return false;
  auto kept = memory_units_.find(offset);
  if (kept == memory_units_.end()) {
    if (memory_units_.size() >= kUnitSlots) return false;
    kept = memory_units_.emplace(offset, std::vector<uint8_t>()).first;
    platform::debug_printf("partial_file: the unit at %llu of %s failed to be read back again, it "
                           "is kept in memory and the file is not finished\n",
                           static_cast<unsigned long long>(offset), current_name_.c_str());
  }
  kept->second.assign(data, data + length);
  set_units(offset, length, kInMemory);
  return true;
}

bool partial_file::read(uint64_t offset, uint8_t* buffer, uint32_t length, int32_t& bytes_read) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  bytes_read = 0;
  const bool finished = completed_ && flushed_;
  // The file knows which units it holds: no download record is needed to serve them.
  if (offset >= length_) return true;
  const uint64_t want = std::min<uint32_t>(length, uint32_t(INT32_MAX));
  const uint64_t end = offset + std::min<uint64_t>(want, length_ - offset);
  // Up to the first unit the file does not hold; a run of units on disk in one read.
  int fd = -1;
  uint64_t at = offset;
  auto state_at = [&](uint64_t p) -> uint8_t {
    if (finished) return kOnDisk;
    return unit_of(p) < units_.size() ? units_[unit_of(p)] : uint8_t(kMissing);
  };
  while (at < end) {
    const uint64_t unit_end = std::min<uint64_t>(end, (at / kUnitSize + 1) * kUnitSize);
    const uint8_t state = state_at(at);
    if (state == kMissing) break;
    if (state == kInMemory) {
      const uint64_t unit = at / kUnitSize * kUnitSize;
      auto kept = memory_units_.find(unit);
      const unit_slot* slot = slot_of(unit);
      const uint8_t* held = kept != memory_units_.end() ? kept->second.data()
                            : slot                      ? slot->buffer.get()
                                                        : nullptr;
      if (!held) break;
      std::memcpy(buffer + (at - offset), held + (at - unit), size_t(unit_end - at));
      // A held unit is served up to its end, as the units are kept apart in memory.
      at = unit_end;
      break;
    }
    if (fd < 0 && (fd = open_to_read(temporary_path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
      const int error = errno;
      if (gone(error)) return false;
      // Only not to be read now (no descriptor left): the file stays as it is.
      if (not_now(error)) {
        if (at == offset) {
          bytes_read = kNotNow;
          return true;
        }
        break;
      }
      // No byte of the disk file can be had: as good as gone.
      return unreadable(temporary_path_, "opening", error);
    }
    uint64_t run_end = unit_end;
    while (run_end < end && state_at(run_end) == kOnDisk)
      run_end = std::min<uint64_t>(end, run_end + kUnitSize);
    const uint64_t want = run_end - at;
    uint64_t got = 0;
    int error = 0;
    while (got < want) {
      const ssize_t n =
          pread_once(fd, buffer + (at - offset) + got, size_t(want - got), off_t(at + got));
      if (n < 0) error = errno;
      if (n <= 0) break;
      got += uint64_t(n);
    }
    at += got;
    if (error == 0) {
      if (got < want) break;
      continue;
    }
    if (not_now(error)) {
      if (at == offset) {
        ::close(fd);
        bytes_read = kNotNow;
        return true;
      }
      break;
    }
    if (finished) {
      ::close(fd);
      return unreadable(temporary_path_, "reading", error);
    }
    // The bytes read before the failure are served; the unit it hit is fetched again.
    unreadable_unit(at, error);
    break;
  }
  if (fd >= 0) ::close(fd);
  bytes_read = int32_t(at - offset);
  return true;
}

void partial_file::unreadable_unit(uint64_t offset, int error) {
  // Read again it would fail again (a bad sector), and a reader would wait for it for good: the
  // unit is no longer held, and neither is any segment it lies in, so that the download fetches
  // that segment again and writes it over the bad place. Told by the file's own records: a read
  // needs no download record.
  const uint64_t unit = offset / kUnitSize * kUnitSize;
  set_units(unit, 1, kMissing);
  // Written over and failing again, the place is bad for good: the unit's next copy stays in
  // memory, so that the origin is asked for it no more than twice.
  uint8_t& failures = bad_units_[unit];
  if (failures < kReadFailuresBeforeMemory) ++failures;
  std::string segments;
  for (uint32_t i = 0; i < kSegmentRecords; ++i) {
    segment_record& r = segments_[i];
    if (r.length == 0 || unit < r.offset || unit >= r.offset + r.length) continue;
    segments += " " + std::to_string(i);
    bitmap_ &= ~(uint64_t(1) << i);
    r = segment_record{};
  }
  platform::debug_printf("partial_file: %s cannot be read at %llu (errno %d), the unit at %llu "
                         "%s no longer held\n",
                         temporary_path_.c_str(), static_cast<unsigned long long>(offset), error,
                         static_cast<unsigned long long>(unit),
                         segments.empty() ? "is" : ("and segment" + segments + " are").c_str());
  if (flushed_) write_table();
}

bool partial_file::has_segment(uint64_t offset) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Finished on disk, it holds every byte as a finished file does, also once its download record
  // is gone (the player left): read() serves it then, so the peers are told so.
  if (completed_ && flushed_) return offset < length_;
  _STRU_DOWNLOAD_INFO* info = entry();
  if (!info || info->segment_size == 0) return false;
  const uint32_t size = info->segment_size;
  const uint64_t index = offset / size;
  if (index >= kSegmentRecords || !(bitmap_ & (uint64_t(1) << index))) return false;
  // Finished in memory: as long as its units are there.
  if (completed_) return units_at_least(index * size, planned_length(index, size), kInMemory);
  // A bit only counts for the segment its record describes under the download's plan.
  const segment_record& r = segments_[index];
  return r.offset == index * size && r.length == planned_length(index, size) &&
         units_at_least(r.offset, r.length, kInMemory);
}

bool partial_file::segment_digest(uint64_t offset, uint8_t digest[16]) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  _STRU_DOWNLOAD_INFO* info = entry();
  if (!info || info->segment_size == 0) return false;
  const uint64_t index = offset / info->segment_size;
  if (index >= kSegmentRecords || !segments_[index].done) return false;
  std::memcpy(digest, segments_[index].md5, 16);
  return true;
}

void partial_file::drop_cache() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (unit_slot& slot : slots_) slot.buffer.reset();
  memory_units_.clear();
  unit_count_ = 0;
  for (uint8_t& state : units_)
    if (state == kInMemory) state = kMissing;
  if (completed_ && flushed_) return;
  // The segments that lay (partly) in those units. Told by the file's own records: the engine
  // drops the units of a removed download after its download record is gone.
  unhold_incomplete_segments();
}

file::outcome partial_file::write_table() {
  int fd = ::open(temporary_path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    log_once("opening", error);
    table_behind_ = true;
    return gone(error) ? outcome::lost : outcome::not_stored;
  }
  uint8_t table[kTableSize];
  encode_table(table);
  bool ok = pwrite_all(fd, table, kTableSize, length_ + kHeadSize);
  int error = errno;
  ::close(fd);
  if (!ok) log_once("recording a segment in", error);
  // Tried again with the next unit that reaches the disk.
  table_behind_ = !ok || any_record_waits();
  return ok ? outcome::stored : outcome::not_stored;
}

file::outcome partial_file::segment_done(uint64_t offset, uint32_t length,
                                         const uint8_t digest[16]) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  _STRU_DOWNLOAD_INFO* info = entry();
  if (!info || info->segment_size == 0 || !digest) return outcome::not_stored;
  const uint32_t size = info->segment_size;
  const uint64_t index = offset / size;
  if (index >= kSegmentRecords) return outcome::not_stored;
  // A finished file has no table any more.
  if ((bitmap_ & (uint64_t(1) << index)) || completed_) return outcome::stored;
  if (discarded_ || offset > length_ || length > length_ - offset) return outcome::not_stored;
  // The check was of bytes this file does not hold (they went with a file deleted meanwhile).
  if (!units_at_least(index * size, length, kInMemory)) {
    platform::debug_printf("partial_file: segment %llu of %s is not held whole, not recorded\n",
                           static_cast<unsigned long long>(index), current_name_.c_str());
    return outcome::not_stored;
  }
  segment_record& r = segments_[index];
  r.done = 1;
  std::memcpy(r.md5, digest, 16);
  r.offset = index * size;
  r.length = length;
  bitmap_ |= uint64_t(1) << index;
  // Before the flush the record waits in memory and goes to disk once its units are there: the
  // first segment is mostly checked before the 17th unit arrives, and peers are to learn it is
  // held. A failed table write is tried again with the next unit.
  if (!flushed_) return outcome::stored;
  const outcome o = write_table();
  if (o == outcome::lost) return o;
  crash_point("segment");
  return outcome::stored;
}

void partial_file::forget_segment(uint64_t offset) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  _STRU_DOWNLOAD_INFO* info = entry();
  if (!info || info->segment_size == 0 || completed_ || discarded_) return;
  const uint32_t size = info->segment_size;
  const uint64_t index = offset / size;
  if (index >= kSegmentRecords) return;
  // The failed bytes are not held any more: neither a reader nor a peer gets them.
  const uint64_t n = planned_length(index, size);
  for (uint64_t at = index * size; at < index * size + n; at += kUnitSize)
    if (unit_slot* slot = slot_of(at)) slot->length = 0;
  set_units(index * size, n, kMissing);
  const uint64_t bit = uint64_t(1) << index;
  if (!(bitmap_ & bit) && !segments_[index].done) return;
  // Out of the bitmap even when the table cannot be written: the bytes are not offered again now,
  // and a reopened file checks them anew.
  bitmap_ &= ~bit;
  segments_[index] = segment_record{};
  if (flushed_) write_table();
}

file::outcome partial_file::complete() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (completed_) return outcome::stored;
  if (discarded_) return outcome::not_stored;
  // Every byte of the video is to be held, and on disk once there is a disk file. The file is
  // still there: what it lacks is fetched again.
  if (!units_at_least(0, length_, kInMemory)) {
    platform::debug_printf("partial_file: %s does not hold the whole video, not finished\n",
                           current_name_.c_str());
    return outcome::not_stored;
  }
  if (!flushed_) {
    // Held in memory only: nothing to rename; an unknown video is known by its bytes.
    completed_ = true;
    if (rid_.empty()) {
      std::vector<const unit_slot*> held;
      for (uint32_t i = 0; i < unit_count_; ++i)
        if (slots_[i].buffer) held.push_back(&slots_[i]);
      std::sort(held.begin(), held.end(),
                [](const unit_slot* a, const unit_slot* b) { return a->offset < b->offset; });
      MD5_CTX ctx;
      MD5Init(&ctx);
      for (const unit_slot* slot : held) MD5Update(&ctx, slot->buffer.get(), slot->length);
      MD5Final(rid_.bytes, &ctx);
    }
    return outcome::stored;
  }
  const outcome held = write_held_units();
  if (held != outcome::stored) return held;
  // A unit the disk cannot give back is held in memory only: the finished file would lack it.
  if (!memory_units_.empty()) return outcome::not_stored;
  // The trailer goes first: a crash before the rename leaves no finished name with a trailer.
  int fd = ::open(temporary_path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    log_once("opening", error);
    return gone(error) ? outcome::lost : outcome::not_stored;
  }
  if (::ftruncate(fd, off_t(length_)) != 0) {
    log_once("cutting", errno);
    ::close(fd);
    return outcome::not_stored;
  }
  crash_point("cut");
  std::string plain, final_name;
  int first = 0;
  split_numbered_name(finished_name_of(given_path_), plain, first);
  int error = EEXIST;
  for (int n = first; n < kMaxNumber && error == EEXIST; ++n) {
    final_name = numbered_name(plain, n);
    error = platform::rename_no_replace(AT_FDCWD, temporary_path_.c_str(), AT_FDCWD,
                                        final_name.c_str());
  }
  if (error != 0) {
    // Stays a partial file: its trailer goes back.
    uint8_t trailer[kTrailerSize];
    encode_trailer(trailer);
    if (!pwrite_all(fd, trailer, kTrailerSize, length_))
      platform::debug_printf("partial_file: the trailer of %s could not be put back (errno %d)\n",
                             temporary_path_.c_str(), errno);
    ::close(fd);
    log_once("renaming", error);
    return gone(error) ? outcome::lost : outcome::not_stored;
  }
  ::close(fd);
  crash_point("rename");
  temporary_path_ = final_name;
  current_name_ = final_name;
  completed_ = true;
  if (rid_.empty()) {
    rid digest;
    if (hash_file(final_name, length_, digest)) {
      rid_ = digest;
      bitmap_ = kAllSegments;
    }
  }
  return outcome::stored;
}

void partial_file::discard() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  discarded_ = true;
  if (completed_ || bitmap_ == kAllSegments) return;
  if (flushed_ && !temporary_path_.empty() && ::unlink(temporary_path_.c_str()) != 0 &&
      errno != ENOENT)
    platform::debug_printf("partial_file: cannot delete %s (errno %d)\n", temporary_path_.c_str(),
                           errno);
}

namespace {

// Reads the head of the trailer that ends the regular file `fd`: found when it is one (the
// signature, and the video's length it names is where the trailer starts), with `length` that one;
// none when the file was read and holds no trailer; unread when it could not be read.
partial_file::trailer read_trailer_head(int fd, uint8_t (&head)[partial_file::kHeadSize],
                                        uint64_t& length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return partial_file::trailer::unread;
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) < partial_file::kTrailerSize)
    return partial_file::trailer::none;
  length = uint64_t(st.st_size) - partial_file::kTrailerSize;
  const ssize_t got = pread_full(fd, head, partial_file::kHeadSize, length);
  if (got < 0) return partial_file::trailer::unread;
  return got == ssize_t(partial_file::kHeadSize) && head[0] == partial_file::kSignature[0] &&
                 orvo::DecodeFixed64LE(head + 32) == length
             ? partial_file::trailer::found
             : partial_file::trailer::none;
}

}  // namespace

partial_file::trailer partial_file::read_trailer(const std::string& path, rid& id,
                                                 uint64_t& length) {
  int fd = open_to_read(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? trailer::none : trailer::unread;
  uint8_t head[kHeadSize];
  uint64_t at = 0;
  const trailer read = read_trailer_head(fd, head, at);
  ::close(fd);
  if (read != trailer::found) return read;
  std::memcpy(id.bytes, head + 16, 16);
  length = at;
  return read;
}

bool partial_file::read_identity(const std::string& path, rid& id, uint64_t& length) {
  return read_trailer(path, id, length) == trailer::found;
}

bool partial_file::read_done_ranges(const std::string& path,
                                    std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  ranges.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[kHeadSize];
  uint64_t length = 0;
  uint8_t table[kTableSize];
  const bool ok = read_trailer_head(fd, head, length) == trailer::found &&
                  pread_full(fd, table, kTableSize, length + kHeadSize) == ssize_t(kTableSize);
  ::close(fd);
  if (!ok) return false;
  for (uint32_t i = 0; i < kSegmentRecords; ++i) {
    const uint8_t* p = table + i * kRecordSize;
    const uint64_t offset = orvo::DecodeFixed64LE(p + 17);
    const uint32_t size = orvo::DecodeFixed32LE(p + 25);
    // A torn record names no bytes of the video.
    if (p[0] && size != 0 && offset < length && size <= length - offset)
      ranges.emplace_back(offset, size);
  }
  return true;
}

bool partial_file::open() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  open_lacked_entry_ = false;
  _STRU_DOWNLOAD_INFO* info = entry();
  if (!info) {
    open_lacked_entry_ = true;
    platform::debug_printf("partial_file: %s has no download record, left out\n",
                           temporary_path_.c_str());
    return false;
  }
  int fd = ::open(temporary_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[kHeadSize];
  uint64_t at = 0;
  if (const trailer read = read_trailer_head(fd, head, at); read != trailer::found) {
    ::close(fd);
    platform::debug_printf("partial_file: %s %s, left out\n", temporary_path_.c_str(),
                           read == trailer::none ? "has no trailer" : "cannot be read now");
    return false;
  }
  std::memcpy(rid_.bytes, head + 16, 16);
  if (rid_.empty()) {
    ::close(fd);
    platform::debug_printf("partial_file: %s has no rid, deleted\n", temporary_path_.c_str());
    ::unlink(temporary_path_.c_str());
    discarded_ = true;
    return false;
  }
  length_ = at;
  units_.assign(size_t((length_ + kUnitSize - 1) / kUnitSize), kMissing);
  if (info->segment_size == 0) file_segment_plan(info, length_);
  const uint32_t size = info->segment_size;
  uint8_t table[kTableSize];
  if (size == 0 || pread_full(fd, table, kTableSize, length_ + kHeadSize) != ssize_t(kTableSize)) {
    ::close(fd);
    return false;
  }
  for (uint32_t i = 0; i < kSegmentRecords; ++i) {
    const uint8_t* p = table + i * kRecordSize;
    segment_record& r = segments_[i];
    r.done = p[0];
    std::memcpy(r.md5, p + 1, 16);
    r.offset = orvo::DecodeFixed64LE(p + 17);
    r.length = orvo::DecodeFixed32LE(p + 25);
  }
  bitmap_ = 0;
  std::vector<uint8_t> buffer(kUnitSize);
  bool checking = true;
  for (uint32_t i = 0; i < kSegmentRecords && checking; ++i) {
    segment_record& r = segments_[i];
    if (!r.done) continue;
    if (stopping()) {
      ::close(fd);
      return false;
    }
    // Only a record of segment i under the plan is checked (this also keeps a torn record from
    // reading past the video).
    if (r.offset != uint64_t(i) * size || r.length == 0 || r.length != planned_length(i, size)) {
      r.done = 0;
      continue;
    }
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (uint64_t done = 0; done < r.length;) {
      size_t want = size_t(std::min<uint64_t>(kUnitSize, r.length - done));
      ssize_t got = pread_full(fd, buffer.data(), want, r.offset + done);
      if (got <= 0) {
        checking = false;
        break;
      }
      MD5Update(&ctx, buffer.data(), size_t(got));
      done += uint64_t(got);
    }
    if (!checking) break;
    uint8_t digest[16];
    MD5Final(digest, &ctx);
    if (std::memcmp(digest, r.md5, 16) == 0) {
      bitmap_ |= uint64_t(1) << i;
      set_units(r.offset, r.length, kOnDisk);
    } else {
      platform::debug_printf("partial_file: segment %u of %s does not match its record\n", i,
                             temporary_path_.c_str());
      r.done = 0;
    }
    platform::Sleep(5);
  }
  ::close(fd);
  // Taken up as flushed: writes, reads and records go to the found file.
  flushed_ = true;
  current_name_ = temporary_path_;
  memory_path_ = finished_name_of(temporary_path_);
  memory_rid_ = rid_;
  memory_length_ = length_;
  for (unit_slot& slot : slots_) slot.buffer.reset();
  unit_count_ = 0;
  return true;
}
