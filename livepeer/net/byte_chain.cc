/*
 * Keeps byte_chain's bytes in a singly linked list of fixed-size nodes: append writes at the tail,
 * peek reads from the front, and take copies from the front and frees each head node it empties.
 * consume and discard are both take, with and without a destination buffer. total_ always equals
 * the sum of the nodes' len, and tail_ is null exactly when head_ is, so each method can test
 * either pointer to see whether the chain is empty.
 */
#include "net/byte_chain.h"

#include <cstring>
#include <new>
#include <utility>

namespace livepeer {

byte_chain::~byte_chain() { clear(); }

byte_chain::byte_chain(byte_chain&& other) noexcept
    : total_(std::exchange(other.total_, 0)),
      head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)) {}

byte_chain& byte_chain::operator=(byte_chain&& other) noexcept {
  if (this != &other) {
    // Frees this chain's own nodes before taking the other's; without it they would leak. The self
    // check keeps a chain moved into itself from wiping its own bytes.
    clear();
    total_ = std::exchange(other.total_, 0);
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
  }
  return *this;
}

bool byte_chain::append(const void* data, uint32_t count) {
  if (count == 0) return true;
  // Refuses before touching any node if total_ would wrap: with total_ at UINT32_MAX - 10, an
  // append of 11 bytes fails.
  if (count > UINT32_MAX - total_) return false;
  const uint8_t* src = static_cast<const uint8_t*>(data);

  // The test counts only unread bytes, so a tail with offset 900 and len 100 still takes up to 924
  // more bytes once they are slid to the front.
  if (tail_ && tail_->len + count <= kNodeSize) {
    if (tail_->offset != 0) {
      std::memmove(tail_->data, tail_->data + tail_->offset, tail_->len);
      tail_->offset = 0;
    }
    std::memcpy(tail_->data + tail_->len, src, count);
    tail_->len += count;
    total_ += count;
    return true;
  }

  // Build the new nodes aside first so that a failed allocation leaves the chain as it was.
  node* first = nullptr;
  node* last = nullptr;
  // Each new node takes at most kNodeSize bytes, so 2500 bytes become pieces of 1024, 1024 and
  // 452.
  for (uint32_t done = 0; done < count;) {
    node* n = new (std::nothrow) node;
    if (!n) {
      while (first) {
        node* next = first->next;
        delete first;
        first = next;
      }
      return false;
    }
    uint32_t piece = count - done < kNodeSize ? count - done : kNodeSize;
    n->next = nullptr;
    n->len = piece;
    n->offset = 0;
    std::memcpy(n->data, src + done, piece);
    done += piece;
    if (last) last->next = n; else first = n;
    last = n;
  }
  // The new nodes join the chain only after every allocation has succeeded.
  if (tail_) tail_->next = first; else head_ = first;
  tail_ = last;
  total_ += count;
  return true;
}

uint32_t byte_chain::peek(void* buffer, uint32_t count) const {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t want = count < total_ ? count : total_;
  uint32_t done = 0;
  for (const node* n = head_; n && done < want; n = n->next) {
    uint32_t piece = want - done < n->len ? want - done : n->len;
    std::memcpy(out + done, n->data + n->offset, piece);
    done += piece;
  }
  return done;
}

uint32_t byte_chain::take(uint32_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t want = count < total_ ? count : total_;
  uint32_t done = 0;
  while (head_ && done < want) {
    uint32_t piece = want - done < head_->len ? want - done : head_->len;
    // A null buffer skips the copy; this is how discard drops bytes.
    if (out) std::memcpy(out + done, head_->data + head_->offset, piece);
    head_->offset += piece;
    head_->len -= piece;
    done += piece;
    if (head_->len == 0) {
      node* next = head_->next;
      delete head_;
      head_ = next;
      // Clearing tail_ along with the last node keeps append from writing into a freed node.
      if (!head_) tail_ = nullptr;
    }
  }
  total_ -= done;
  return done;
}

uint32_t byte_chain::consume(uint32_t count, void* buffer) { return take(count, buffer); }

uint32_t byte_chain::discard(uint32_t count) { return take(count, nullptr); }

void byte_chain::clear() {
  while (head_) {
    node* next = head_->next;
    delete head_;
    head_ = next;
  }
  tail_ = nullptr;
  total_ = 0;
}

}  // namespace livepeer
