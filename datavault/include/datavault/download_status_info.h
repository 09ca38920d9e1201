#pragma once
// The per-download status table of the accelerator process: key -> status record, and the sum of
// all records. Its lock is the innermost lock of the process: callers may hold their own locks when
// they call in, and no method calls out or takes another lock while holding it.
#include <map>
#include <string>

#include "datavault/depth_lock.h"
#include "status.h"

class __attribute__((visibility("default"))) DownloadStatusInfo {
 public:
  DownloadStatusInfo();
  // Copies own their records (a copy never shares a record with its source) and get a lock of
  // their own.
  DownloadStatusInfo(const DownloadStatusInfo& other);
  ~DownloadStatusInfo();
  DownloadStatusInfo& operator=(const DownloadStatusInfo& other);

  // Stores a copy of `s` under a new key; under a present key adds `s` to the stored record field
  // by field (floats as float, counts modulo 2^32, totals as 64-bit). Always true.
  bool SetDownloadStatus(const std::string& key, const status& s);

  // The stored record of `key`, or null. The pointer stays valid until DelDownloadStatus(key) or
  // the table's destruction. Writes through it are not covered by the table's lock: the writer
  // serialises them with its own lock against every reader of that record.
  status* GetDownloadStatus(const std::string& key);

  // Frees the record of `key`; false when the key is absent.
  bool DelDownloadStatus(const std::string& key);

  // The field-wise sum of all records (all zero for an empty table), built into a record owned by
  // the calling thread: valid until the same thread's next call, and never rewritten by another
  // thread.
  status* GetAllDownloadStatus();

 private:
  mutable depth_lock lock_;
  std::map<std::string, status> records_;  // a record keeps its address until its key is erased
};
