#pragma once
// A multi-producer, multi-consumer queue of pointers between the service thread and the
// self-update worker. It takes no lock: each of its 100 slots is claimed by an atomic increment
// of the slot's busy counter (finding 0 claims it), and a producer that finds every slot busy
// sleeps 1 ms before it tries again.
//
// Order holds within one slot only: pushes and pops both move forward through the slots, so items
// mostly come out in the order they went in, but a busy slot can make a push skip ahead.
// The queue does not own the items; destroying it drops the pointers still queued.
#include <atomic>
#include <cstdint>

namespace livepeer {

class lockfree_queue {
 public:
  static constexpr int kSlots = 100;

  lockfree_queue();
  ~lockfree_queue();
  lockfree_queue(const lockfree_queue&) = delete;
  lockfree_queue& operator=(const lockfree_queue&) = delete;

  // `item` must not be null (null is pop's "nothing"). False only when no node could be
  // allocated; the item is then not queued.
  bool push(void* item);
  // One pass over the slots; null when it found no item.
  void* pop();

 private:
  struct node {
    node* next;
    void* item;
  };
  struct slot {
    std::atomic<int32_t> busy{0};
    std::atomic<node*> head{nullptr};
    std::atomic<node*> tail{nullptr};
  };

  static bool claim(slot& s);
  static void release(slot& s);

  std::atomic<int32_t> count_{0};
  const int32_t slot_count_ = kSlots;
  std::atomic<int32_t> push_start_{0};
  std::atomic<int32_t> pop_start_{0};
  slot* slots_;
};

}  // namespace livepeer
