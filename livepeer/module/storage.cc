// Segment images in memory. An image goes from empty (add) to sized (alloc), to described
// (set_header: a bitmap with every bit clear) and to filled block by block; it is complete when
// every bit is set. Every size, frame and index is checked against the header table before a
// copy, and bits are set only after the copy.
#include "module/storage.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "module/segment_format.h"

namespace livepeer {
namespace {

class C_file_data final : public I_file {
 public:
  C_file_data(int64_t start_frame, int32_t time) : start_frame_(start_frame), time_(time) {}
  C_file_data(const C_file_data&) = delete;
  C_file_data& operator=(const C_file_data&) = delete;

  void reset() override {
    buffer_.reset();
    bitmap_.reset();
    header_.clear();
    block_sources_.clear();
    total_size_ = 0;
    header_size_ = 0;
  }

  uint8_t* alloc(int32_t size) override {
    reset();
    if (size <= 0) return nullptr;
    // Zeroed: a block run is served as the buffer holds it, present or not, and must never
    // carry old heap contents.
    buffer_.reset(new (std::nothrow) uint8_t[size]());
    if (!buffer_) return nullptr;
    total_size_ = size;
    return buffer_.get();
  }

  bool set_header(const uint8_t* data, int32_t length, const peer_id& source) override {
    if (!buffer_ || !data || length <= 23) return false;
    segment_table t;
    if (read_segment_table(data, size_t(length), &t) != table_status::ok) return false;
    if (t.total != total_size_) return false;
    auto bitmap = std::make_unique<segment_bitmap>();
    bitmap->reset(t.n);
    // The table is read from a copy of our own: the buffer is handed out for writing.
    header_.assign(data, data + t.header_length);
    read_segment_table(header_.data(), header_.size(), &table_);
    std::memcpy(buffer_.get(), header_.data(), header_.size());
    bitmap_ = std::move(bitmap);
    header_source_ = source;
    block_sources_.clear();
    header_size_ = t.header_length;
    return true;
  }

  bool put_block(int64_t frame, const uint8_t* data, int32_t length,
                 const peer_id& source) override {
    const int32_t i = index_of(frame);
    if (i < 0 || length != table_.block_size(i)) return false;
    copy_in(i, data, length);
    block_sources_[i] = source;
    bitmap_->set(i);
    return true;
  }

  bool put_blocks(int64_t first_frame, int32_t n, const uint8_t* data, int32_t length) override {
    const int32_t i = run_start(first_frame, n);
    if (i < 0 || length != table_.offset(i + n) - table_.offset(i)) return false;
    copy_in(i, data, length);
    for (int32_t k = i; k < i + n; ++k) bitmap_->set(k);
    return true;
  }

  const segment_bitmap* bitmap() const override { return bitmap_.get(); }
  int64_t start_frame() const override { return start_frame_; }
  int32_t total_size() const override { return total_size_; }
  int32_t header_size() const override { return bitmap_ ? header_size_ : 0; }

  int32_t block_size(int64_t frame) const override {
    const int32_t i = index_of(frame);
    return i < 0 ? -1 : table_.block_size(i);
  }

  const uint8_t* block_data(int64_t frame, int32_t* length) const override {
    const int32_t i = index_of(frame);
    if (i < 0) return nullptr;
    if (length) *length = table_.block_size(i);
    return buffer_.get() + table_.block_start(i);
  }

  const uint8_t* blocks_data(int64_t first_frame, int32_t n, int32_t* length) const override {
    const int32_t i = run_start(first_frame, n);
    if (i < 0) return nullptr;
    if (length) *length = table_.offset(i + n) - table_.offset(i);
    return buffer_.get() + table_.block_start(i);
  }

  int64_t frame_of(int32_t index) const override {
    if (!bitmap_ || index < 0 || index >= table_.n) return -1;
    return table_.frame(index);
  }

  // Linear, first match: a frame that occurs twice names only its first block.
  int32_t index_of(int64_t frame) const override {
    if (!bitmap_) return -1;
    for (int32_t i = 0; i < table_.n; ++i)
      if (table_.frame(i) == frame) return i;
    return -1;
  }

  const uint8_t* buffer() const override { return buffer_.get(); }

  bool locate(int64_t frame, std::pair<int32_t, int32_t>* out) const override {
    const int32_t i = index_of(frame);
    if (i < 0) return false;
    if (out) *out = {int32_t(table_.block_start(i)), table_.block_size(i)};
    return true;
  }

  int32_t time() const override { return time_; }

 private:
  // Index of the first block of a run of n >= 1 blocks that ends within the segment; -1 else.
  int32_t run_start(int64_t first_frame, int32_t n) const {
    if (n < 1) return -1;
    const int32_t i = index_of(first_frame);
    if (i < 0 || int64_t(i) + n > bitmap_->bit_count) return -1;
    return i;
  }

  void copy_in(int32_t index, const uint8_t* data, int32_t length) {
    if (length > 0) std::memcpy(buffer_.get() + table_.block_start(index), data, size_t(length));
  }

  const int64_t start_frame_;
  const int32_t time_;
  int32_t total_size_ = 0;
  int32_t header_size_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  std::unique_ptr<segment_bitmap> bitmap_;
  peer_id header_source_;
  std::map<int32_t, peer_id> block_sources_;
  std::vector<uint8_t> header_;  // what table_ reads
  segment_table table_;
};

class C_storage final : public I_storage {
 public:
  void add(int64_t start_frame, int32_t time) override {
    if (files_.count(start_frame)) return;
    auto file = std::unique_ptr<C_file_data>(new (std::nothrow) C_file_data(start_frame, time));
    if (file) files_.emplace(start_frame, std::move(file));
  }
  void remove_first() override {
    if (!files_.empty()) files_.erase(files_.begin());
  }
  void remove(int64_t start_frame) override { files_.erase(start_frame); }
  int64_t first_start() const override { return files_.empty() ? 0 : files_.begin()->first; }
  int64_t next_start(int64_t start_frame) const override {
    auto it = files_.find(start_frame);
    if (it != files_.end()) {
      ++it;
      return it == files_.end() ? -1 : it->first;
    }
    // Below every key: the lowest one; between keys or above them: none.
    if (!files_.empty() && files_.begin()->first > start_frame) return files_.begin()->first;
    return -1;
  }
  int32_t count() const override { return int32_t(files_.size()); }
  int32_t list_starts(int64_t* out, int32_t max) const override {
    int32_t n = 0;
    for (auto it = files_.begin(); it != files_.end() && n < max; ++it) out[n++] = it->first;
    return n;
  }
  I_file* get(int64_t start_frame) override {
    auto it = files_.find(start_frame);
    return it == files_.end() ? nullptr : it->second.get();
  }
  bool step() override { return false; }

 private:
  std::map<int64_t, std::unique_ptr<C_file_data>> files_;
};

}  // namespace

I_storage* create_storage() { return new (std::nothrow) C_storage(); }

}  // namespace livepeer
