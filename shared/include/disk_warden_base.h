#pragma once
// The disk trimmer (libDiskWarden.so): keeps the cache folder within its limits (the files take
// at most 1548 MiB, the drive keeps 500 MiB free). One caller thread; no locks.
//
// Export (plain name): disk_warden_base* create(disk_warden_base** out);
// There is no destroy: the object belongs to the library.

// The trimmer's three operations, in this slot order.
class disk_warden_base {
 public:
  // Deletes cache files until the folder is within its limits. False when it ran out of files.
  virtual bool CheckAndTrim() = 0;
  // The cache folder, without a trailing "/".
  virtual void SetFolder(const char* folder) = 0;
  // Lists the folder (what CheckAndTrim works on).
  virtual void Scan() = 0;

 protected:
  ~disk_warden_base() = default;
};

using disk_warden_create_fn = disk_warden_base* (*)(disk_warden_base** out);
