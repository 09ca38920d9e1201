/*
 * Wraps mutex_ with a depth_ count that changes only while mutex_ is held.
 */
#include "datavault/depth_lock.h"

depth_lock::depth_lock() : depth_(0) {}

depth_lock::~depth_lock() = default;

void depth_lock::lock() {
  mutex_.lock();
  ++depth_;
}

void depth_lock::unlock() {
  --depth_;
  mutex_.unlock();
}
