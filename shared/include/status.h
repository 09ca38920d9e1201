#pragma once
// Download status as the whole accelerator process sees it: one record per download, kept and
// summed by the records library (libDataVault.so), written by the engine, read by the pace
// controller and the host. An in-memory record only: it never goes on a wire or into a file as it
// stands (the host's 52-byte status message groups the same fields by type; copy field by field).
#include <cstdint>

struct status {
  float http_download_speed;
  uint32_t http_accelerator_count;
  float p2p_download_speed;
  float p2p_upload_speed;
  uint32_t p2p_download_count;
  uint32_t p2p_upload_count;
  uint32_t p2p_backup_count;
  uint64_t total_filelength;
  uint64_t total_downloaded;
  uint64_t total_not_download_filelength;
};

// Adds `s` into `into` field by field: plain float sums, wrapping u32 and u64 counts, as the
// original 32-bit build summed.
inline void add_status(status& into, const status& s) {
  into.http_download_speed += s.http_download_speed;
  into.http_accelerator_count += s.http_accelerator_count;
  into.p2p_download_speed += s.p2p_download_speed;
  into.p2p_upload_speed += s.p2p_upload_speed;
  into.p2p_download_count += s.p2p_download_count;
  into.p2p_upload_count += s.p2p_upload_count;
  into.p2p_backup_count += s.p2p_backup_count;
  into.total_filelength += s.total_filelength;
  into.total_downloaded += s.total_downloaded;
  into.total_not_download_filelength += s.total_not_download_filelength;
}

// The engine's per-resource record of its HTTP downloaders and segment plan. The records library
// only stores pointers to it; the engine defines it with its download job.
struct _STRU_DOWNLOAD_INFO;
