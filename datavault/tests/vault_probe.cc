// A small library that links libDataVault.so, as the engine and the host do. Built twice under two
// names, so that one process can open two such libraries with RTLD_LOCAL.
#include <cstdint>

#include "datavault/data_vault.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT DataVault* probe_instance() { return &DataVault::Instance(); }

PROBE_EXPORT bool probe_set_length(const char* key, uint64_t length) {
  status s{};
  s.total_filelength = length;
  return DataVault::Instance().getDownloadStatusInfo()->SetDownloadStatus(key, s);
}

PROBE_EXPORT bool probe_get_length(const char* key, uint64_t* length) {
  status* s = DataVault::Instance().getDownloadStatusInfo()->GetDownloadStatus(key);
  if (s == nullptr) return false;
  *length = s->total_filelength;
  return true;
}
