#pragma once
// Key -> the engine's per-download record. The list does not own the records: it never frees one,
// neither on delDownLoader nor on destruction; their creator does.
//
// Each operation holds the list's own lock around the map operation only. That lock is innermost
// like the status table's: it is never held while calling anything else, and the two are never
// nested.
#include <map>
#include <mutex>
#include <string>

#include "status.h"

class __attribute__((visibility("default"))) CDownloaderList {
 public:
  CDownloaderList();
  // Copies copy the pointers (the list owns nothing) and get a lock of their own.
  CDownloaderList(const CDownloaderList& other);
  ~CDownloaderList();
  CDownloaderList& operator=(const CDownloaderList& other);

  // Stores `info` under a new key and returns true. Under a present key stores nothing and returns
  // false; the first pointer stays and the caller still owns (and frees) `info`.
  bool setDownLoader(const std::string& key, _STRU_DOWNLOAD_INFO* info);

  // The stored pointer, or null.
  _STRU_DOWNLOAD_INFO* getDownLoader(const std::string& key);

  // Removes the entry; an absent key changes nothing. The record is not freed.
  void delDownLoader(const std::string& key);

 private:
  std::map<std::string, _STRU_DOWNLOAD_INFO*> list_;
  mutable std::mutex mutex_;
};
