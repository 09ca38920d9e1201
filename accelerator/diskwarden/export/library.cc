// libDiskWarden.so exports `create` only (export/diskwarden.map). The objects belong to the
// library: the caller has no way to destroy them.
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "disk_warden.h"

namespace {

std::mutex g_mutex;
std::vector<std::unique_ptr<CDiskWarden>>& objects() {
  static std::vector<std::unique_ptr<CDiskWarden>> list;
  return list;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) disk_warden_base* create(disk_warden_base** out) {
  CDiskWarden* w = new (std::nothrow) CDiskWarden;
  if (w) {
    std::lock_guard<std::mutex> lock(g_mutex);
    objects().emplace_back(w);
  }
  if (out) *out = w;
  return w;
}
