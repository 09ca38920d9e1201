#pragma once
// An index of up to 500 cached files, each known by its MD5 text: size, a block map ("tag", one
// '0' or '1' per 128 KB block) and the time it was last used. It is written to and loaded from a
// flat byte image so that a caller can keep it in a file of its own.
//
// Image (little-endian):
//   header     5 bytes   u8 version, u16 file count, u16 slot-area size (28005)
//   slot k     56 bytes  at 5 + 56k, k = 0..499:
//              u16 slot number, 32 MD5 characters (no terminator), u64 size (0 = free slot),
//              u32 tag offset, u16 tag length, i64 last used (Unix seconds)
//   tag text   from byte 28005: the used slots' tags in slot order, back to back.
// A written slot's tag offset is the running sum of tag lengths up to and including its own (where
// its tag ends); loading ignores it and recomputes each tag's start from the tag lengths.
//
// Every operation holds the index's lock for its whole body.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "datavault/depth_lock.h"

struct disk_slot_record;  // one indexed file; defined with the image code

class __attribute__((visibility("default"))) DiskFileInfo {
 public:
  struct FileStatusInfo {
    uint16_t slot;
    char md5[32];  // no terminator; a shorter MD5 text is zero-filled
    uint64_t size;
    uint16_t tag_length;
    int64_t last_used;
    std::string tag;
  };

  // An empty index without free slots: Init must run before the first SetDiskFileInfo.
  explicit DiskFileInfo(uint8_t version);
  // Copies own their records and get a lock of their own.
  DiskFileInfo(const DiskFileInfo& other);
  ~DiskFileInfo();
  DiskFileInfo& operator=(const DiskFileInfo& other);

  // Null image: a fresh index with the free slots 0..499. Otherwise loads `size` bytes of image
  // (slot area plus tag text) when the image is consistent, and copies its header. Returns false,
  // changing nothing, for a damaged image and for an index that already has free or used slots.
  bool Init(const uint8_t* image, size_t size);

  // Indexes a new MD5 in the next free slot (a full index gives up its least recently used entry)
  // with an all-'0' tag of one character per block; a known MD5 keeps its tag. Both get the size
  // and last used = now. False for an empty text, a size of 0, or no slot at all (Init never ran).
  bool SetDiskFileInfo(const std::string& md5, uint32_t size);

  // Removes a known MD5; its slot goes to the back of the free-slot queue. False only for an empty
  // text.
  bool DelDiskFileInfo(const std::string& md5);

  // The file's record with last used as it was before this call (the entry itself is refreshed),
  // or null for an empty or unknown MD5. The record is one shared by all callers, refilled by the
  // next successful call from any thread: read it before that.
  FileStatusInfo* GetDiskFileInfo(const std::string& md5);

  // A copy of the file's tag (refreshing last used), or "" for an unknown MD5.
  std::string GetDiskFileDownLoadTag(const std::string& md5);

  uint32_t GetDiskFileCount();
  // The size of the slot-area buffer that getAllFileInfo fills (the tags come on top).
  uint32_t getAllStatusSize();

  // Writes the header and the used slots into `buffer` (getAllStatusSize() bytes, zero-filled by
  // the caller so that free slots read as free) and appends the tags to `tags`. The complete image
  // is the buffer followed by the tags. False for a null buffer.
  bool getAllFileInfo(uint8_t*& buffer, std::string& tags);

  // Marks as held the tag positions from offset / 131072 on, as many as a run of `length` bytes has
  // blocks; positions past the tag are skipped and a length of 0 marks nothing. Refreshes last
  // used. False for an unknown MD5 and for an offset below 0 or above the file size.
  bool SetDiskFileDownLoadTagOffset(const std::string& md5, int64_t offset, uint32_t length);

 private:
  DiskFileInfo();
  void deleteAllmapMd5Info();
  // The slot for a new file: the front of the free-slot queue, else the slot of the least recently
  // used file, which leaves the index. 0xFFFF when there is none.
  uint16_t findIdxLastUsedTimeStamp();

  FileStatusInfo current_;                         // GetDiskFileInfo's result
  std::map<std::string, disk_slot_record*> slots_;  // owned; same keys as tags_
  std::map<std::string, std::string> tags_;
  mutable depth_lock lock_;
  std::deque<uint16_t> free_slots_;
  uint8_t version_;
  uint16_t count_;
  uint16_t area_size_;
};
