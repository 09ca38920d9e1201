#pragma once
// A FIFO of received bytes kept in 1024-byte nodes: socket readers append what arrives, peek at
// the front, and consume or discard what they have parsed.
#include <cstdint>

namespace livepeer {

class byte_chain {
 public:
  static constexpr uint32_t kNodeSize = 1024;

  byte_chain() = default;
  ~byte_chain();
  byte_chain(const byte_chain&) = delete;
  byte_chain& operator=(const byte_chain&) = delete;
  byte_chain(byte_chain&& other) noexcept;
  byte_chain& operator=(byte_chain&& other) noexcept;

  // Adds `count` bytes at the back. When they fit in the tail together with its unread bytes, the
  // tail is compacted and filled; otherwise they go into new nodes and the tail's free room stays
  // unused. False (nothing added) when memory runs out or the total would pass 4 GiB.
  bool append(const void* data, uint32_t count);

  // Copies min(count, size()) bytes from the front without removing them.
  uint32_t peek(void* buffer, uint32_t count) const;
  // Copies min(count, size()) bytes from the front and removes them.
  uint32_t consume(uint32_t count, void* buffer);
  // Removes min(count, size()) bytes from the front.
  uint32_t discard(uint32_t count);
  void clear();

  uint32_t size() const { return total_; }
  bool empty() const { return total_ == 0; }

 private:
  struct node {
    node* next;
    uint32_t len;     // unread bytes
    uint32_t offset;  // first unread byte
    uint8_t data[kNodeSize];
  };

  uint32_t take(uint32_t count, void* buffer);

  uint32_t total_ = 0;
  node* head_ = nullptr;
  node* tail_ = nullptr;
};

}  // namespace livepeer
