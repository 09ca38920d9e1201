#pragma once
// The object pool: CDoubleList keeps every object it ever made, each in a CContainerItem, on one
// of two lists: free (ready for take) or busy (taken). An upload takes its packets and tasks from
// the pools and gives them back, so objects are made once and reused.
//
// Locking: callers hold lock() around take, move_all_free and free_all; give_back takes it itself.
#include <cassert>
#include <cstddef>
#include <list>
#include <mutex>
#include <new>

#include "thread_lock.h"

namespace std_tool_lib {

template <class T, class Lock>
class CDoubleList;

// Owns its object; knows its pool and whether it is taken.
template <class T, class Lock = CThreadLock>
class CContainerItem {
 public:
  CContainerItem(T* object, CDoubleList<T, Lock>* owner) : object_(object), owner_(owner) {}
  virtual ~CContainerItem() { delete object_; }
  CContainerItem(const CContainerItem&) = delete;
  CContainerItem& operator=(const CContainerItem&) = delete;

  T* object() const { return object_; }
  CDoubleList<T, Lock>* owner() const { return owner_; }
  bool in_use() const { return in_use_; }

 private:
  friend class CDoubleList<T, Lock>;
  T* object_;
  CDoubleList<T, Lock>* owner_;
  bool in_use_ = false;
};

template <class T, class Lock>
class CDoubleList {
 public:
  using Item = CContainerItem<T, Lock>;

  CDoubleList() = default;
  virtual ~CDoubleList() {
    for (Item* i : free_) delete i;
    for (Item* i : busy_) delete i;
  }
  CDoubleList(const CDoubleList&) = delete;
  CDoubleList& operator=(const CDoubleList&) = delete;

  Lock& lock() { return lock_; }

  // A free item, or a new one with a new object (`new T`: a plain object is left uninitialised).
  // Null when memory runs out. Caller holds the lock.
  Item* take() {
    Item* item = nullptr;
    if (!free_.empty()) {
      item = free_.front();
      free_.pop_front();
    } else {
      T* object = new (std::nothrow) T;
      if (!object) return nullptr;
      item = new (std::nothrow) Item(object, this);
      if (!item) {
        delete object;
        return nullptr;
      }
      ++made_;
    }
    try {
      busy_.push_back(item);
    } catch (...) {
      free_.push_front(item);
      return nullptr;
    }
    item->in_use_ = true;
    if (busy_.size() > peak_) peak_ = busy_.size();
    return item;
  }

  // Back to the free list. An item that is not taken, or not this pool's, is left alone: giving
  // one back twice would put it on the free list twice and hand it out to two users.
  void give_back(Item* item) {
    std::lock_guard<Lock> guard(lock_);
    if (!item || item->owner_ != this || !item->in_use_) {
      assert(!"an item given back that is not taken from this pool");
      return;
    }
    item->in_use_ = false;
    remove_item(busy_, item);
    free_.push_back(item);
  }

  static void remove_item(std::list<Item*>& list, Item* item) { list.remove(item); }

  // Every taken item becomes free. Caller holds the lock.
  void move_all_free() {
    for (Item* i : busy_) i->in_use_ = false;
    free_.splice(free_.end(), busy_);
  }

  // Deletes every item (and its object), free or taken. Caller holds the lock.
  void free_all() {
    for (Item* i : free_) delete i;
    for (Item* i : busy_) delete i;
    free_.clear();
    busy_.clear();
  }

  // Objects made since the pool was created; items on each list; the most items taken at once
  // since the pool was created or reset_peak (a pool that loses nothing makes no more than that).
  // Caller holds the lock.
  size_t made() const { return made_; }
  size_t free_count() const { return free_.size(); }
  size_t busy_count() const { return busy_.size(); }
  size_t peak() const { return peak_; }
  void reset_peak() { peak_ = busy_.size(); }

 private:
  std::list<Item*> free_;
  std::list<Item*> busy_;
  Lock lock_;
  size_t made_ = 0;
  size_t peak_ = 0;
};

}  // namespace std_tool_lib
