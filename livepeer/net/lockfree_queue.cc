/*
 * Implements the slot queue. push and pop each claim one slot at a time through claim and release,
 * starting at a shared rotating index. count_ lets pop stop scanning once nothing is queued.
 */
#include "net/lockfree_queue.h"

#include <new>

#include "platform/clock.h"

namespace livepeer {

lockfree_queue::lockfree_queue() : slots_(new slot[kSlots]) {}

lockfree_queue::~lockfree_queue() {
  // pop frees each node it drains; the slot walk then frees any node still linked.
  while (pop()) {
  }
  for (int i = 0; i < slot_count_; ++i) {
    node* n = slots_[i].head.load(std::memory_order_relaxed);
    while (n) {
      node* next = n->next;
      delete n;
      n = next;
    }
  }
  delete[] slots_;
}

// Finding the counter at 0 claims the slot; anything else means another thread holds it.
bool lockfree_queue::claim(slot& s) {
  // fetch_add answers the previous value; a thread that did not find 0 undoes its increment, so
  // the counter returns to 0 once the holder releases.
  if (s.busy.fetch_add(1, std::memory_order_acq_rel) == 0) return true;
  s.busy.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

void lockfree_queue::release(slot& s) { s.busy.fetch_sub(1, std::memory_order_acq_rel); }

bool lockfree_queue::push(void* item) {
  if (!item) return false;
  node* n = new (std::nothrow) node{nullptr, item};
  if (!n) return false;
  for (;;) {
    const int32_t start = push_start_.load();
    for (int32_t k = 0; k < slot_count_; ++k) {
      const int32_t i = (start + k) % slot_count_;
      slot& s = slots_[i];
      if (!claim(s)) continue;
      node* tail = s.tail.load(std::memory_order_relaxed);
      if (tail)
        tail->next = n;
      else
        s.head.store(n, std::memory_order_relaxed);
      s.tail.store(n, std::memory_order_relaxed);
      release(s);
      // The next push starts at the following slot, which spreads items over the slots.
      push_start_.store((i + 1) % slot_count_);
      count_.fetch_add(1);
      return true;
    }
    // Every slot was busy: wait 1 ms and retry; push never gives up here.
    platform::Sleep(1);
  }
}

void* lockfree_queue::pop() {
  const int32_t start = pop_start_.load();
  for (int32_t k = 0; k < slot_count_ && count_.load() > 0; ++k) {
    const int32_t i = (start + k) % slot_count_;
    slot& s = slots_[i];
    if (!claim(s)) continue;
    node* head = s.head.load(std::memory_order_relaxed);
    if (head) {
      s.head.store(head->next, std::memory_order_relaxed);
      if (!head->next) s.tail.store(nullptr, std::memory_order_relaxed);
    }
    release(s);
    if (head) {
      void* item = head->item;
      delete head;
      count_.fetch_sub(1);
      // pop_start_ stays on this slot so the next pop takes its following item, keeping that
      // slot's order.
      pop_start_.store(i);
      return item;
    }
  }
  return nullptr;
}

}  // namespace livepeer
