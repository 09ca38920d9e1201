/*
 * Keeps an index of up to 500 cached files keyed by MD5 text. Each file sits in a numbered slot
 * with its size, a last-use time and a tag string of one character per 128 KB block, created as
 * '0's and set to '1' by SetDiskFileDownLoadTagOffset. Init loads the index from an image, or
 * starts with every slot free when given none. The image is a 5-byte header, then 500 fixed
 * 56-byte slot records, then the used slots' tags in slot order, and getAllFileInfo writes the
 * same layout back. SetDiskFileInfo takes a free slot or, when none is left, evicts the least
 * recently used record. The public lookups and updates run under lock_, records are owned by raw
 * pointers in slots_, and tags_ holds the same keys.
 */
#include "datavault/disk_file_info.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "shared/coding.h"

// The slot record as held in memory; it reaches the image only through encode_slot/decode_slot.
struct disk_slot_record {
  uint16_t slot;
  // Not zero-terminated when all 32 characters are used; md5_key stops at the first zero byte or
  // at 32.
  char md5[32];
  uint64_t size;
  // Init overwrites the decoded value with the tag's start relative to the end of the slot area,
  // so loading does not rely on the image's own field.
  uint32_t tag_offset;
  uint16_t tag_length;
  // Refreshed by each set, lookup, tag read and tag mark; the smallest value is evicted first.
  int64_t last_used;
};

namespace {

constexpr uint16_t kSlotCount = 500;
constexpr size_t kHeaderSize = 5;
constexpr size_t kSlotSize = 56;
constexpr uint16_t kAreaSize = kHeaderSize + kSlotCount * kSlotSize;  // 28005
constexpr uint16_t kNoSlot = 0xFFFF;
constexpr int kBlockShift = 17;  // 128 KB blocks
constexpr uint64_t kBlockSize = uint64_t(1) << kBlockShift;

static_assert(kAreaSize == 28005, "slot area of the image");

// Slot record fields, by offset.
constexpr size_t kSlotNumberAt = 0;
constexpr size_t kMd5At = 2;
constexpr size_t kSizeAt = 34;
constexpr size_t kTagOffsetAt = 42;
constexpr size_t kTagLengthAt = 46;
// The fields are packed without gaps: 2 + 32 + 8 + 4 + 2 + 8 = 56 bytes, which is kSlotSize.
constexpr size_t kLastUsedAt = 48;

// The tag offset is passed in because the value written is computed while saving, not taken from
// the record.
void encode_slot(uint8_t* p, const disk_slot_record& r, uint32_t tag_offset) {
  orvo::EncodeFixed16LE(p + kSlotNumberAt, r.slot);
  std::memcpy(p + kMd5At, r.md5, sizeof r.md5);
  orvo::EncodeFixed64LE(p + kSizeAt, r.size);
  orvo::EncodeFixed32LE(p + kTagOffsetAt, tag_offset);
  orvo::EncodeFixed16LE(p + kTagLengthAt, r.tag_length);
  orvo::EncodeFixed64LE(p + kLastUsedAt, uint64_t(r.last_used));
}

void decode_slot(const uint8_t* p, disk_slot_record& r) {
  r.slot = orvo::DecodeFixed16LE(p + kSlotNumberAt);
  std::memcpy(r.md5, p + kMd5At, sizeof r.md5);
  r.size = orvo::DecodeFixed64LE(p + kSizeAt);
  r.tag_offset = orvo::DecodeFixed32LE(p + kTagOffsetAt);
  r.tag_length = orvo::DecodeFixed16LE(p + kTagLengthAt);
  r.last_used = int64_t(orvo::DecodeFixed64LE(p + kLastUsedAt));
}

// The key of a loaded slot: its MD5 characters up to the first zero byte, so that a text shorter
// than 32 characters comes back as it was given.
std::string md5_key(const char (&md5)[32]) { return std::string(md5, strnlen(md5, sizeof md5)); }

// Rounds up to whole 128 KB blocks: 131072 gives 1, 131073 gives 2. Size 0 would wrap to 32768, so
// callers must reject it first, as SetDiskFileInfo does.
uint16_t block_count(uint32_t size) { return uint16_t(((size - 1) >> kBlockShift) + 1); }

int64_t now() { return platform::unix_time(); }

}  // namespace

// Area size 0 makes getAllFileInfo refuse; Init sets it only when it loads an image.
DiskFileInfo::DiskFileInfo() : current_(), version_(0), count_(0), area_size_(0) {}

DiskFileInfo::DiskFileInfo(uint8_t version)
    : current_(), version_(version), count_(0), area_size_(kAreaSize) {}

// Copies under the source's lock and deep-copies every record, so each object owns its own. If a
// copy throws, the records already made are freed before rethrowing.
DiskFileInfo::DiskFileInfo(const DiskFileInfo& other) : current_() {
  depth_lock::holder hold(other.lock_);
  current_ = other.current_;
  tags_ = other.tags_;
  free_slots_ = other.free_slots_;
  version_ = other.version_;
  count_ = other.count_;
  area_size_ = other.area_size_;
  try {
    for (const auto& entry : other.slots_)
      slots_.emplace(entry.first, new disk_slot_record(*entry.second));
  } catch (...) {
    deleteAllmapMd5Info();
    throw;
  }
}

DiskFileInfo::~DiskFileInfo() { deleteAllmapMd5Info(); }

DiskFileInfo& DiskFileInfo::operator=(const DiskFileInfo& other) {
  if (this == &other) return *this;
  // Copy under the source's lock only, then swap under our own: never both locks at once.
  DiskFileInfo copy(other);
  depth_lock::holder hold(lock_);
  std::swap(current_, copy.current_);
  slots_.swap(copy.slots_);
  tags_.swap(copy.tags_);
  free_slots_.swap(copy.free_slots_);
  version_ = copy.version_;
  count_ = copy.count_;
  area_size_ = copy.area_size_;
  return *this;  // the copy frees our old records once the lock is released
}

// Frees the records slots_ owns; free_slots_ and count_ are left as they are.
void DiskFileInfo::deleteAllmapMd5Info() {
  tags_.clear();
  for (auto& entry : slots_) delete entry.second;
  slots_.clear();
}

// Takes a free slot first, earliest freed first. Otherwise it evicts the record with the smallest
// last_used, the lower slot number winning a tie, and drops its tag and count with it. It takes no
// lock itself; its one caller holds lock_.
uint16_t DiskFileInfo::findIdxLastUsedTimeStamp() {
  if (!free_slots_.empty()) {
    uint16_t slot = free_slots_.front();
    free_slots_.pop_front();
    return slot;
  }
  auto oldest = slots_.end();
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (oldest == slots_.end() || it->second->last_used < oldest->second->last_used ||
        (it->second->last_used == oldest->second->last_used &&
         it->second->slot < oldest->second->slot))
      oldest = it;
  }
  if (oldest == slots_.end()) return kNoSlot;
  uint16_t slot = oldest->second->slot;
  tags_.erase(oldest->first);
  delete oldest->second;
  slots_.erase(oldest);
  --count_;
  return slot;
}

// With a null image, all 500 slots are free in ascending order. Otherwise the header is read, then
// each slot: size 0 marks a free slot, and each used slot's tag is read from the bytes after the
// area in slot order. Any inconsistency returns false with the index untouched.
bool DiskFileInfo::Init(const uint8_t* image, size_t size) {
  depth_lock::holder hold(lock_);
  // Loading twice would hand out slot numbers twice.
  if (!free_slots_.empty() || !slots_.empty()) return false;
  if (image == nullptr) {
    for (uint16_t k = 0; k < kSlotCount; ++k) free_slots_.push_back(k);
    return true;
  }
  // The image must hold the whole slot area; tags, if any, follow it.
  if (size < kAreaSize) return false;
  const uint8_t version = image[0];
  const uint16_t count = orvo::DecodeFixed16LE(image + 1);
  const uint16_t area_size = orvo::DecodeFixed16LE(image + 3);
  if (area_size != kAreaSize) return false;

  // Parse into temporaries; the index changes only once the whole image has proved consistent.
  std::vector<std::unique_ptr<disk_slot_record>> owned;
  owned.reserve(kSlotCount);
  std::map<std::string, disk_slot_record*> slots;
  std::map<std::string, std::string> tags;
  std::deque<uint16_t> free_slots;
  size_t tag_at = kAreaSize;
  for (uint16_t k = 0; k < kSlotCount; ++k) {
    const uint8_t* p = image + kHeaderSize + kSlotSize * k;
    std::unique_ptr<disk_slot_record> record(new disk_slot_record());
    decode_slot(p, *record);
    if (record->size == 0) {
      free_slots.push_back(k);
      continue;
    }
    // A used record must carry its own position as its slot number.
    if (record->slot != k) return false;
    // tag_at never passes size, since it starts at kAreaSize and grows only by lengths checked
    // here, so the subtraction cannot wrap.
    if (record->tag_length > size - tag_at) return false;
    std::string key = md5_key(record->md5);
    // A key may appear in one slot only.
    if (slots.count(key) != 0) return false;
    record->tag_offset = uint32_t(tag_at - kAreaSize);
    tags.emplace(key, std::string(reinterpret_cast<const char*>(image + tag_at), record->tag_length));
    tag_at += record->tag_length;
    slots.emplace(std::move(key), record.get());
    owned.push_back(std::move(record));
  }
  // The header count must equal the number of used slots found.
  if (count != slots.size()) return false;

  version_ = version;
  count_ = count;
  area_size_ = area_size;
  slots_.swap(slots);
  tags_.swap(tags);
  free_slots_.swap(free_slots);
  // Ownership passes to slots_ only after the swap, so an early return above frees every parsed
  // record.
  for (auto& record : owned) record.release();  // now owned by slots_
  return true;
}

// A new MD5 gets an all-'0' tag with one character per block. A known one keeps its slot and tag
// and only gets the new size and time. Example: size 300000 gives (299999 >> 17) + 1 = 3 blocks,
// tag "000".
bool DiskFileInfo::SetDiskFileInfo(const std::string& md5, uint32_t size) {
  if (md5.empty() || size == 0) return false;
  depth_lock::holder hold(lock_);
  auto it = slots_.find(md5);
  if (it == slots_.end()) {
    std::unique_ptr<disk_slot_record> record(new disk_slot_record());
    // At most 32 characters are stored in the record; the map key is the whole string.
    std::memcpy(record->md5, md5.data(), std::min(md5.size(), sizeof record->md5));
    record->tag_length = block_count(size);
    std::string tag(record->tag_length, '0');
    // May evict the least recently used record to free its slot.
    uint16_t slot = findIdxLastUsedTimeStamp();
    if (slot == kNoSlot) return false;
    record->slot = slot;
    try {
      it = slots_.emplace(md5, record.get()).first;
      try {
        tags_.emplace(md5, std::move(tag));
      } catch (...) {
        slots_.erase(it);
        throw;
      }
    } catch (...) {
      // The slot goes back to the front of the free list, so it is the next one handed out.
      free_slots_.push_front(slot);
      throw;
    }
    // Released only once both maps hold the key, so a throw above frees the record.
    record.release();
    ++count_;
  }
  it->second->size = size;
  it->second->last_used = now();
  return true;
}

// Returns true whether or not the key was present; a freed slot joins the back of the free list.
bool DiskFileInfo::DelDiskFileInfo(const std::string& md5) {
  if (md5.empty()) return false;
  depth_lock::holder hold(lock_);
  auto it = slots_.find(md5);
  if (it != slots_.end()) {
    free_slots_.push_back(it->second->slot);
    --count_;
    delete it->second;
    slots_.erase(it);
    tags_.erase(md5);
  }
  return true;
}

// Copies the record and its tag into current_, which the next call overwrites. last_used is
// refreshed after the copy, so the returned time is the one before this call.
DiskFileInfo::FileStatusInfo* DiskFileInfo::GetDiskFileInfo(const std::string& md5) {
  if (md5.empty()) return nullptr;
  depth_lock::holder hold(lock_);
  auto it = slots_.find(md5);
  if (it == slots_.end()) return nullptr;
  const disk_slot_record& record = *it->second;
  current_.slot = record.slot;
  std::memcpy(current_.md5, record.md5, sizeof current_.md5);
  current_.size = record.size;
  current_.tag_length = record.tag_length;
  current_.last_used = record.last_used;
  current_.tag = tags_.at(md5);
  it->second->last_used = now();
  return &current_;
}

// An unknown key gives an empty string and refreshes nothing.
std::string DiskFileInfo::GetDiskFileDownLoadTag(const std::string& md5) {
  depth_lock::holder hold(lock_);
  auto it = slots_.find(md5);
  if (it == slots_.end()) return std::string();
  it->second->last_used = now();
  return tags_.at(md5);
}

uint32_t DiskFileInfo::GetDiskFileCount() {
  depth_lock::holder hold(lock_);
  return count_;
}

uint32_t DiskFileInfo::getAllStatusSize() {
  depth_lock::holder hold(lock_);
  return area_size_;
}

// buffer must hold at least kAreaSize bytes. Each used record is written at its slot's position
// with the running end of the tags up to and including its own. Its tag is appended in slot order,
// the order Init reads them. Free slots are not written, so whatever the buffer held there stays.
bool DiskFileInfo::getAllFileInfo(uint8_t*& buffer, std::string& tags) {
  if (buffer == nullptr) return false;
  depth_lock::holder hold(lock_);
  // The slots below fill the whole area: a header that announces a smaller one was never loaded.
  if (area_size_ != kAreaSize) return false;

  // Both maps hold the same keys, so walking them side by side pairs each record with its tag.
  const disk_slot_record* records[kSlotCount] = {};
  const std::string* record_tags[kSlotCount] = {};
  size_t tag_bytes = 0;
  auto tag = tags_.begin();
  for (auto it = slots_.begin(); it != slots_.end(); ++it, ++tag) {
    records[it->second->slot] = it->second;
    record_tags[it->second->slot] = &tag->second;
    tag_bytes += tag->second.size();
  }
  // Reserved up front: the appends below cannot fail half-way, and the tags are copied once.
  tags.reserve(tags.size() + tag_bytes);

  uint8_t* out = buffer;
  out[0] = version_;
  orvo::EncodeFixed16LE(out + 1, count_);
  orvo::EncodeFixed16LE(out + 3, area_size_);
  uint32_t tag_end = 0;
  for (uint16_t k = 0; k < kSlotCount; ++k) {
    if (records[k] == nullptr) continue;
    tag_end += records[k]->tag_length;
    encode_slot(out + kHeaderSize + kSlotSize * k, *records[k], tag_end);
    tags.append(*record_tags[k]);
  }
  return true;
}

// Marks blocks from the offset's block onward, one per 128 KB of length rounded up. Example:
// offset 262144 and length 131073 give first 2 and end 2 + 1 + 1 = 4, so blocks 2 and 3 become
// '1'. An offset past the recorded size is refused.
bool DiskFileInfo::SetDiskFileDownLoadTagOffset(const std::string& md5, int64_t offset,
                                                uint32_t length) {
  depth_lock::holder hold(lock_);
  auto it = slots_.find(md5);
  if (it == slots_.end()) return false;
  // A negative offset would mark before the start of the tag.
  if (offset < 0 || uint64_t(offset) > it->second->size) return false;
  it->second->last_used = now();
  if (length == 0) return true;  // a run of no bytes has no blocks
  std::string& tag = tags_.at(md5);
  const uint64_t first = uint64_t(offset) / kBlockSize;
  const uint64_t end = first + ((uint64_t(length) - 1) >> kBlockShift) + 1;
  // Blocks beyond the tag's length are not marked.
  for (uint64_t i = first; i < end && i < tag.size(); ++i) tag[i] = '1';
  return true;
}
