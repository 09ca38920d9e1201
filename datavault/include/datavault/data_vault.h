#pragma once
// The download records of one process: the per-download status table, the downloader list and,
// on demand, the disk-cache index. Every library and program of a process links the one
// libDataVault.so and reaches the same object through DataVault::Instance().
#include <cstdint>
#include <memory>

#include "datavault/disk_file_info.h"
#include "datavault/download_status_info.h"
#include "datavault/downloader_list.h"

class __attribute__((visibility("default"))) DataVault {
 public:
  // The low byte of `version` becomes the disk-cache index's version byte.
  explicit DataVault(uint32_t version = 1);
  // Copying moves the disk-cache index out of `other` (which makes a fresh one when next asked),
  // copies the status records and the downloader list's pointers. Self-assignment keeps the index.
  DataVault(DataVault& other);
  // Destroys the downloader list (its records are not freed), the status table, then the index.
  ~DataVault();
  DataVault& operator=(DataVault& other);

  // The process's records, created by the first call. Takes no lock: the first call must come
  // before any other thread uses the records. The object is never destroyed, because threads of
  // other libraries may still use it while the process exits.
  static DataVault& Instance();
  static DataVault* Instance_;

  // Created on first use, without a lock: not for several threads at once.
  DiskFileInfo& getDiskFileInfo();
  DownloadStatusInfo* getDownloadStatusInfo();
  CDownloaderList* getHttpDownloaderList();

 private:
  // Declaration order gives the destruction order: list, status table, index.
  uint32_t version_;
  std::unique_ptr<DiskFileInfo> disk_file_info_;
  DownloadStatusInfo status_info_;
  CDownloaderList downloader_list_;
};
