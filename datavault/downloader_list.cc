/*
 * Implements the downloader list's copy, assignment and map operations. Each one holds the list's
 * mutex only around its own map access. Stored pointers are copied as they are, and no record is
 * ever freed here.
 */
#include "datavault/downloader_list.h"

CDownloaderList::CDownloaderList() = default;

CDownloaderList::CDownloaderList(const CDownloaderList& other) {
  // Only the source's mutex is taken, because the object being built cannot yet be reached by
  // another thread.
  std::lock_guard<std::mutex> hold(other.mutex_);
  list_ = other.list_;
}

CDownloaderList::~CDownloaderList() = default;

CDownloaderList& CDownloaderList::operator=(const CDownloaderList& other) {
  if (this == &other) return *this;
  // One lock at a time, so that opposite assignments cannot deadlock.
  std::map<std::string, _STRU_DOWNLOAD_INFO*> copy;
  {
    std::lock_guard<std::mutex> hold(other.mutex_);
    copy = other.list_;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  list_.swap(copy);
  return *this;
}

bool CDownloaderList::setDownLoader(const std::string& key, _STRU_DOWNLOAD_INFO* info) {
  std::lock_guard<std::mutex> hold(mutex_);
  // emplace leaves the pointer already stored under a present key untouched, and .second reports
  // whether the key was new.
  return list_.emplace(key, info).second;
}

_STRU_DOWNLOAD_INFO* CDownloaderList::getDownLoader(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = list_.find(key);
  return it == list_.end() ? nullptr : it->second;
}

void CDownloaderList::delDownLoader(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  list_.erase(key);
}
