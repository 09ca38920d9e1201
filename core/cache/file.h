#pragma once
// A finished video in the cache folder, and the base of the partial file. A file is known by its
// path and by its rid (for a finished file, the MD5 of its whole content).
//
// Every operation takes the file's own lock, which serialises its state and its disk I/O. The
// manager's lock may be held when a file is called, never the reverse; the records library is
// called under the file's lock (it is innermost). Held through shared ownership: a file that
// leaves the manager's tables stays valid for a thread still using it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/rid.h"
#include "base/stream.h"

class DataVault;
struct _STRU_DOWNLOAD_INFO;

// The key under which a cache file finds its downloader record: the file name without a
// ".core.tmp" tail ("H(2).flv.core.tmp" gives "H(2).flv").
std::string records_key_of(const std::string& path);

// One video's cache file may stand under its cache name "H.flv" (number 0) or a numbered variant
// "H(n).flv" (n from 1, decimal without a leading zero). Every name the cache makes or looks up
// goes through these two, so a numbered name is never numbered again ("H(1)(1).flv").
// A name or path without ".core.tmp": the plain name of its family (with its folder) and its
// number ("dir/H(2).flv" gives "dir/H.flv" and 2; "dir/H.flv" itself and 0).
void split_numbered_name(const std::string& name, std::string& plain, int& number);
// Number n of the family of `plain` ("H.flv", 2 gives "H(2).flv"; a name without "." gets "(n)"
// at its end).
std::string numbered_name(const std::string& plain, int number);

// Writes the segment plan of a file of `length` bytes into `info` (the download job's rule, with
// the record's source count). False, with the record untouched, when no plan fits the length.
bool file_segment_plan(_STRU_DOWNLOAD_INFO* info, uint64_t length);

class file {
 public:
  static constexpr uint64_t kAllSegments = ~uint64_t(0);

  // `stopped` (the manager's stop flag) must outlive the file; `records` may be null.
  file(const std::atomic<bool>* stopped, DataVault* records);
  virtual ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  using outcome = stream::outcome;

  virtual bool has_segment(uint64_t offset);
  // The digest recorded for the segment at `offset`; false when there is none.
  virtual bool segment_digest(uint64_t offset, uint8_t digest[16]);
  virtual void drop_cache();
  // Up to `length` bytes from `offset`, only bytes the file holds; false only when the file is gone
  // (ENOENT, ENOTDIR), or is made so: a finished file that cannot be read (EIO and the like) is
  // deleted, since no byte of it can be trusted to come back. `bytes_read` is kNotNow when it could
  // not be read this time for want of descriptors or memory (not_now()).
  static constexpr int32_t kNotNow = stream::kReadNotNow;
  virtual bool read(uint64_t offset, uint8_t* buffer, uint32_t length, int32_t& bytes_read);
  // A finished file stores nothing: not_stored (its bytes are the ones it had).
  virtual outcome write(uint64_t offset, const uint8_t* data, uint32_t length);
  virtual outcome segment_done(uint64_t offset, uint32_t length, const uint8_t digest[16]);
  // The segment at `offset` failed its check: it no longer counts as held.
  virtual void forget_segment(uint64_t offset);
  virtual outcome complete();
  virtual void discard();
  virtual void set_name(const std::string& path);
  // Takes the file up from disk (sets its length and rid); false when it is not to be used. One
  // that cannot be read whole for good (EIO) is deleted.
  virtual bool open();

  // A failure that passes by itself: a want of descriptors or memory. Any other failure but a file
  // gone (a bad sector's EIO) comes back at every try.
  static bool not_now(int error);
  // The file (or its folder) is no longer there.
  static bool gone(int error);
  // The open and pread through which the reads of a cache file's bytes go; null puts the system's
  // back. For tests, which make a disk fail.
  using open_call = int (*)(const char* path, int flags);
  using pread_call = ssize_t (*)(int fd, void* data, size_t size, off_t offset);
  static void set_read_calls(open_call open, pread_call pread);

  rid id();
  void set_id(const rid& id);
  std::string current_name();
  std::string records_key();
  uint64_t length();
  uint64_t bitmap();
  int bit_count();

  // Under the manager's lock only.
  uint32_t last_announce = 0;

 protected:
  // Under the file lock: the records entry of this file, or null.
  _STRU_DOWNLOAD_INFO* entry();
  // MD5 of the first `length` bytes of `path` into `out`; false when the file cannot be read to
  // the end (`error` gets the errno of a read that failed, else 0) or the manager stops meanwhile.
  bool hash_file(const std::string& path, uint64_t length, rid& out, int* error = nullptr);
  bool stopping() const { return stopped_ && stopped_->load(); }
  // The disk file at `path` cannot be read for good (a finished file's bytes, or a file that does
  // not open): deleted; false, as for a file gone.
  bool unreadable(const std::string& path, const char* what, int error);
  // Through the calls set_read_calls gave (EINTR is tried again).
  static int open_to_read(const char* path, int flags);
  static ssize_t pread_once(int fd, void* data, size_t size, off_t offset);

  mutable std::recursive_mutex lock_;
  uint64_t bitmap_ = 0;
  std::string current_name_;
  std::string given_path_;
  std::string records_key_;
  uint64_t length_ = 0;
  rid rid_;
  const std::atomic<bool>* stopped_;
  DataVault* records_;
};
