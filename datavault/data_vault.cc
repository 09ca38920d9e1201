#include "datavault/data_vault.h"

DataVault* DataVault::Instance_ = nullptr;

DataVault::DataVault(uint32_t version) : version_(version) {}

DataVault::DataVault(DataVault& other)
    : version_(other.version_),
      disk_file_info_(std::move(other.disk_file_info_)),
      status_info_(other.status_info_),
      downloader_list_(other.downloader_list_) {}

DataVault::~DataVault() = default;

DataVault& DataVault::operator=(DataVault& other) {
  version_ = other.version_;
  // Take the source's index first, and only then drop ours when it is another one: assigning an
  // object to itself neither frees nor loses its index.
  DiskFileInfo* taken = other.disk_file_info_.release();
  if (taken != disk_file_info_.get()) disk_file_info_.reset(taken);
  status_info_ = other.status_info_;
  downloader_list_ = other.downloader_list_;
  return *this;
}

DataVault& DataVault::Instance() {
  if (Instance_ == nullptr) Instance_ = new DataVault(1);
  return *Instance_;
}

DiskFileInfo& DataVault::getDiskFileInfo() {
  if (!disk_file_info_) disk_file_info_.reset(new DiskFileInfo(uint8_t(version_)));
  return *disk_file_info_;
}

DownloadStatusInfo* DataVault::getDownloadStatusInfo() { return &status_info_; }

CDownloaderList* DataVault::getHttpDownloaderList() { return &downloader_list_; }
