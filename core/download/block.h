#pragma once
// One segment of a video in its job's scheduler: its place, its units (128 KB each, the last one
// shorter) and whether an HTTP source holds a run of it. The HTTP transfer threads mark units done
// without the scheduler's lock, so the flags and the count are atomics; a reset and a mark take
// the block's own lock, so that a unit marked while the segment is being reset is counted exactly
// when its flag stays set (a count below the flags would leave the segment never done).
#include <atomic>
#include <cstdint>

#include "download/digest_worker.h"
#include "shared/multi_thread.h"

struct unit_record {
  uint64_t offset = 0;
  std::atomic<uint32_t> tick{0};  // when it was last assigned
  std::atomic<uint8_t> assigned{0};
  std::atomic<uint8_t> done{0};
  // A peer's bytes were stored here since the segment last started over.
  std::atomic<uint8_t> from_peer{0};
};

class block : public multi_thread<block> {
 public:
  std::atomic<uint32_t> done_count{0};
  uint32_t unit_count = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  unit_record* units = nullptr;  // the first of unit_count records in the scheduler's unit table
  std::atomic<uint8_t> taken{0};
  // Set once a copy holding peer units failed its check for the last time: from then on this
  // download fetches the segment from the origin only, so that one lying peer cannot keep it from
  // ever being done. Never cleared by a reset.
  std::atomic<uint8_t> origin_only{0};
  // Set when the cache could not store a unit: no run of this block starts before retry_at.
  std::atomic<uint8_t> waiting{0};
  std::atomic<uint32_t> retry_at{0};

  void hold_until(uint32_t tick) {
    retry_at.store(tick);
    waiting.store(1);
  }
  // False while held (ticks compared in wrap-around arithmetic).
  bool may_start(uint32_t tick) {
    if (!waiting.load()) return true;
    if (int32_t(tick - retry_at.load()) < 0) return false;
    waiting.store(0);
    return true;
  }

  // Frees every unit (assigned = flag, not done) and sets the taken flag to `flag`.
  void reset(uint8_t flag) {
    guard g(this);
    taken.store(flag);
    for (uint32_t k = 0; k < unit_count; ++k) {
      units[k].assigned.store(flag);
      units[k].done.store(0);
      units[k].from_peer.store(0);
    }
    done_count.store(0);
    restart_digest();
  }

  // The digest of the segment's bytes as the cache stored them, kept while they arrive in order
  // from the segment's start, each once: the check of the finished segment then needs not read it
  // back. Any other order (a run from the middle, a unit stored twice) leaves it to the read-back.
  void restart_digest() { digest.restart(offset); }
  running_digest digest;

  // Frees the units not yet done (assigned = flag) and sets the taken flag to `flag`; the units
  // already stored stay done.
  void release(uint8_t flag) {
    guard g(this);
    taken.store(flag);
    for (uint32_t k = 0; k < unit_count; ++k)
      if (!units[k].done.load()) units[k].assigned.store(flag);
  }
  // Marks the unit at `at` done; true when it was not done before (the count grows by one).
  bool mark_unit_done(uint64_t at) {
    if (at < offset || at >= offset + length) return false;
    guard g(this);
    unit_record& u = units[(at - offset) / 131072];
    if (u.done.exchange(1) != 0) return false;
    done_count.fetch_add(1);
    return true;
  }
  bool all_units_done() const { return done_count.load() >= unit_count; }
  bool any_from_peer() const {
    for (uint32_t k = 0; k < unit_count; ++k)
      if (units[k].from_peer.load()) return true;
    return false;
  }
};
