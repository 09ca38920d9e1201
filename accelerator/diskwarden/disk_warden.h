#pragma once
// CDiskWarden: lists the cache folder and deletes cache files until the folder is back within its
// limits. Works on its list, not on the folder: a deleted entry leaves the list whether or not the
// deletion worked, and only the free space is measured again on the drive.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disk_warden_base.h"

class CDiskWarden : public disk_warden_base {
 public:
  // Bytes available to this user on the file system of `folder` (or of its nearest existing
  // ancestor when it is missing).
  using free_space_fn = std::function<uint64_t(const std::string& folder)>;

  static constexpr uint64_t kLimit = 2147483648ull;      // 2 GiB
  static constexpr uint64_t kMargin = 524288000ull;      // 500 MiB
  static constexpr uint64_t kSmallFile = 10485760ull;    // 10 MiB

  struct entry {
    std::string name;
    uint64_t size = 0;           // 0 for directories, the apparent size for everything else
    int64_t created_ns = 0;      // birth time where the file system keeps it, else modification
    bool cache_file = false;     // a regular file named as a cache file: the only kind deleted
  };

  explicit CDiskWarden(free_space_fn free_space = statvfs_free_space);
  CDiskWarden(const CDiskWarden&) = delete;
  CDiskWarden& operator=(const CDiskWarden&) = delete;
  virtual ~CDiskWarden() = default;

  bool CheckAndTrim() override;
  void SetFolder(const char* folder) override;
  void Scan() override;

  const std::vector<entry>& entries() const { return entries_; }

  static uint64_t statvfs_free_space(const std::string& folder);
  // 32 lower-case hexadecimal digits, optionally "(n)", then ".flv", optionally ".core.tmp".
  static bool is_cache_file_name(const std::string& name);

 private:
  uint64_t total() const;
  bool over_limits(uint64_t total, uint64_t free) const;
  bool within_limits(uint64_t total, uint64_t free) const;
  // Deletes candidates from the front of the list until the limits hold (true) or none is left.
  bool trim_pass(uint64_t max_size);

  std::string folder_;
  std::vector<entry> entries_;
  free_space_fn free_space_;
};
