#include "datavault/download_status_info.h"

#include <utility>

DownloadStatusInfo::DownloadStatusInfo() = default;

DownloadStatusInfo::DownloadStatusInfo(const DownloadStatusInfo& other) {
  depth_lock::holder hold(other.lock_);
  records_ = other.records_;
}

DownloadStatusInfo::~DownloadStatusInfo() = default;

DownloadStatusInfo& DownloadStatusInfo::operator=(const DownloadStatusInfo& other) {
  if (this == &other) return *this;
  // Copy under the source's lock only, then swap under our own: the two locks are never held
  // together, so two assignments in opposite directions cannot deadlock.
  DownloadStatusInfo copy(other);
  depth_lock::holder hold(lock_);
  records_.swap(copy.records_);  // the copy frees our old records after the lock is released
  return *this;
}

bool DownloadStatusInfo::SetDownloadStatus(const std::string& key, const status& s) {
  depth_lock::holder hold(lock_);
  auto inserted = records_.emplace(key, s);
  if (!inserted.second) add_status(inserted.first->second, s);
  return true;
}

status* DownloadStatusInfo::GetDownloadStatus(const std::string& key) {
  depth_lock::holder hold(lock_);
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

bool DownloadStatusInfo::DelDownloadStatus(const std::string& key) {
  depth_lock::holder hold(lock_);
  return records_.erase(key) != 0;
}

status* DownloadStatusInfo::GetAllDownloadStatus() {
  // One sum per thread: the engine's timer thread and the stream server's broadcast thread both
  // sum, and each copies its result after the lock is released.
  static thread_local status sum;
  depth_lock::holder hold(lock_);
  sum = status{};
  for (const auto& entry : records_) add_status(sum, entry.second);
  return &sum;
}
