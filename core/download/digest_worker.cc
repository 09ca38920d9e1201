/*
 * Hashes each segment's units in the order they were handed over. hash() first asks the digest
 * through claim() whether the unit continues its queued bytes, then copies the unit into a pooled
 * buffer and queues it; main() takes the jobs first in, first out, copies the digest's state with
 * snapshot(), runs MD5Update outside any lock and stores the result with commit(). Each job
 * carries the digest's generation, so after restart() or give_up() the jobs already queued find a
 * stale generation and do nothing. result() sleeps on hashed_ until every claimed byte is
 * committed or the digest is out of order.
 */
#include "download/digest_worker.h"

#include <cstring>
#include <system_error>

#include "platform/log.h"

void running_digest::restart(uint64_t from) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The new generation makes snapshot() and commit() ignore every job queued before it.
  ++generation_;
  MD5Init(&ctx_);
  queued_to_ = hashed_to_ = from;
  in_order_ = true;
  hashed_.notify_all();
}

bool running_digest::claim(uint64_t at, uint32_t size, uint32_t& generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A gap, overlap or repeat ends the run. For example, after restart(0) and claim(0, 100),
  // queued_to_ is 100, so claim(50, …) fails and in_order_ stays false until the next restart. The
  // notify lets a waiting result() return false at once.
  if (!in_order_ || at != queued_to_) {
    in_order_ = false;
    hashed_.notify_all();
    return false;
  }
  queued_to_ += size;
  generation = generation_;
  return true;
}

bool running_digest::snapshot(uint32_t generation, MD5_CTX& ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_ || !in_order_) return false;
  ctx = ctx_;
  return true;
}

void running_digest::commit(uint32_t generation, const MD5_CTX& ctx, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_ || !in_order_) return;
  ctx_ = ctx;
  hashed_to_ += size;
  // result() is woken only when everything claimed has been hashed.
  if (hashed_to_ == queued_to_) hashed_.notify_all();
}

void running_digest::give_up(uint32_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) return;
  in_order_ = false;
  hashed_.notify_all();
}

bool running_digest::result(uint64_t to, uint8_t digest[16]) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Taken before the wait, so a restart during the wait makes result() return false.
  const uint32_t generation = generation_;
  hashed_.wait(lock, [&] {
    return !in_order_ || generation != generation_ || hashed_to_ == queued_to_;
  });
  // The digest must cover exactly [from, to). With restart(1000), result(1500) succeeds only when
  // 500 bytes were claimed and all of them were committed.
  if (!in_order_ || generation != generation_ || hashed_to_ != to) return false;
  // Finalised on a copy, so ctx_ can still take more units and result() can be asked again.
  MD5_CTX copy = ctx_;
  MD5Final(digest, &copy);
  return true;
}

digest_worker::~digest_worker() {
  std::deque<job> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    room_.notify_all();
  }
  // Joined without the lock, which main() needs to see stopping_. main() returns with jobs still
  // queued, so those are given up here.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (job& j : queue_) j.digest->give_up(j.generation);
  queue_.clear();
}

void digest_worker::hash(running_digest& digest, uint64_t at, const uint8_t* data,
                         uint32_t size) {
  if (!data || size == 0 || size > kUnitSize) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread(&digest_worker::main, this);
    } catch (const std::system_error& e) {
      platform::debug_printf("scheduler: no digest thread, hashing on the receiving one: %s\n",
                             e.what());
      inline_ = true;
    }
  }
  // Backpressure: the caller waits while kQueueUnits jobs are queued.
  room_.wait(lock, [this] { return stopping_ || inline_ || queue_.size() < kQueueUnits; });
  uint32_t generation = 0;
  if (!digest.claim(at, size, generation)) return;
  // Without a worker thread, or while stopping, the unit is hashed here while mutex_ is held.
  if (inline_ || stopping_) {
    // In the caller's order: the lock is held until the digest has taken the bytes.
    MD5_CTX ctx;
    if (!digest.snapshot(generation, ctx)) return;
    MD5Update(&ctx, data, size);
    digest.commit(generation, ctx, size);
    return;
  }
  std::unique_ptr<uint8_t[]> bytes;
  if (!spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  } else {
    bytes.reset(new uint8_t[kUnitSize]);
  }
  std::memcpy(bytes.get(), data, size);
  queue_.push_back(job{&digest, generation, std::move(bytes), size});
  work_.notify_one();
}

void digest_worker::main() {
  for (;;) {
    job j;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      j = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
    }
    MD5_CTX ctx;
    if (j.digest->snapshot(j.generation, ctx)) {
      MD5Update(&ctx, j.bytes.get(), j.size);
      j.digest->commit(j.generation, ctx, j.size);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The pool keeps at most kQueueUnits + 1 buffers; any further one is freed here with the job.
    if (spare_.size() <= kQueueUnits) spare_.push_back(std::move(j.bytes));
  }
}
