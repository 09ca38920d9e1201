#pragma once
// A download job's scheduler: cuts the video into segments and units, hands work to the sources,
// writes what they fetch into the cache and answers reads. For now it only plans the segments:
// it gives no work, holds no bytes and never learns a rid.
#include <cstdint>
#include <string>

#include "downloader.h"
#include "rid.h"
#include "shared/multi_thread.h"

class DataVault;
class node_context;
class stream;

class scheduler : public downloader::recv_handler, public multi_thread<scheduler> {
 public:
  static constexpr uint32_t kUnitSize = 131072;

  scheduler() = default;
  ~scheduler() override = default;

  void set_name(const std::string& cache_file_name) { name_ = cache_file_name; }
  void set_stream(stream* files) { files_ = files; }
  void set_node(node_context* node) { node_ = node; }

  // The address without its query (for the index server), and the records key: the cache file name
  // from the character after its last "/".
  void set_url(const std::string& address);
  // Writes the segment plan for `length` bytes into the downloader record under the records key.
  void plan_segments(uint64_t length);
  void assign_work(downloader* source, uint32_t tick, float share, int mode);
  int scheduler_read(uint32_t offset_low, uint32_t offset_high, char* buffer, int size, int seek);
  void scheduler_tick(uint32_t tick);
  uint64_t downloaded_bytes();
  // Segments verified and done.
  uint32_t done_count();
  bool has_rid();

  // The video's rid (the empty id until known). `rid_ref` is for whoever fills it in (a cached
  // file of the same name lends its rid).
  rid resource();
  rid& rid_ref() { return rid_; }

  const std::string& address_without_query() const { return address_without_query_; }
  const std::string& records_key() const { return records_key_; }
  uint64_t file_length() const { return file_length_; }

  // downloader::recv_handler
  bool on_data(uint32_t offset_low, uint32_t offset_high, const uint8_t* unit, bool release,
               int caller_value) override;
  void reset_segment(uint32_t offset_low, uint32_t offset_high, uint8_t flag) override;

 private:
  DataVault* records() const;

  std::string name_;
  rid rid_;
  stream* files_ = nullptr;
  node_context* node_ = nullptr;
  uint64_t file_length_ = 0;
  uint64_t play_position_ = 0;
  uint64_t done_bitmap_ = 0;
  std::string address_without_query_;
  std::string records_key_;
};
