/*
 * Plans a download job's segments into the shared downloader record, keyed by the cache file's
 * base name. The other scheduler entries return zero, false or the stored rid without acting.
 */
#include "scheduler.h"

#include "datavault/data_vault.h"
#include "node_context.h"
#include "segment_plan.h"
#include "stru_download_info.h"

DataVault* scheduler::records() const { return node_ ? node_->records.load() : nullptr; }

void scheduler::set_url(const std::string& address) {
  // The records key comes from name_, not from the address: "a/b/c.mp4" gives "c.mp4", and a name
  // with no slash is used whole.
  address_without_query_ = address.substr(0, address.find('?'));
  size_t slash = name_.rfind('/');
  records_key_ = slash == std::string::npos ? name_ : name_.substr(slash + 1);
}

void scheduler::plan_segments(uint64_t length) {
  file_length_ = length;
  play_position_ = 0;
  DataVault* store = records();
  if (!store) return;
  _STRU_DOWNLOAD_INFO* info = store->getHttpDownloaderList()->getDownLoader(records_key_);
  if (!info) return;
  // When segment_plan gives no layout, or the record or store is missing, the record is left
  // unchanged.
  auto layout = segment_plan(length, uint32_t(info->http_sources.size()));
  if (!layout) return;
  info->segment_count = layout->count;
  info->segment_size = layout->size;
}

void scheduler::assign_work(downloader*, uint32_t, float, int) {}

int scheduler::scheduler_read(uint32_t, uint32_t, char*, int, int) { return 0; }

void scheduler::scheduler_tick(uint32_t) {}

uint64_t scheduler::downloaded_bytes() { return 0; }

uint32_t scheduler::done_count() {
  guard g(this);
  // The count of set bits in the 64-bit bitmap is at most 64.
  return uint32_t(__builtin_popcountll(done_bitmap_));
}

bool scheduler::has_rid() { return false; }

rid scheduler::resource() {
  guard g(this);
  return rid_;
}

bool scheduler::on_data(uint32_t, uint32_t, const uint8_t*, bool, int) { return false; }

void scheduler::reset_segment(uint32_t, uint32_t, uint8_t) {}
