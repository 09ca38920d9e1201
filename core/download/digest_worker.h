#pragma once
// The MD5 of each segment of a job, computed while its units arrive: the thread that received a
// unit hands a copy of it over and goes back to its socket, and one thread of the job hashes the
// units in the order they were handed over. The check of a finished segment then waits only for
// the units still queued.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/md5.h"

// The digest of one segment's bytes from its start, as long as they come in order, each once.
class running_digest {
 public:
  // Starts over at `from` (the segment's offset); units handed over before are not counted.
  void restart(uint64_t from);
  // False unless every byte from `from` to `to` was handed over in order and all of it is hashed
  // (it waits for the units still queued).
  bool result(uint64_t to, uint8_t digest[16]);

 private:
  friend class digest_worker;
  // The next bytes at `at`: true when they continue the bytes so far (and gives the generation
  // they belong to); false gives the digest up until the next restart.
  bool claim(uint64_t at, uint32_t size, uint32_t& generation);
  // The state to go on from, unless the digest started over or was given up since.
  bool snapshot(uint32_t generation, MD5_CTX& ctx);
  void commit(uint32_t generation, const MD5_CTX& ctx, uint32_t size);
  void give_up(uint32_t generation);

  std::mutex mutex_;
  std::condition_variable hashed_;
  MD5_CTX ctx_{};
  uint64_t queued_to_ = 0;
  uint64_t hashed_to_ = 0;
  uint32_t generation_ = 0;
  bool in_order_ = false;
};

class digest_worker {
 public:
  static constexpr uint32_t kUnitSize = 131072;
  // Units waiting at most: a producer that runs further ahead waits for room.
  static constexpr size_t kQueueUnits = 32;

  digest_worker() = default;
  // Ends the thread; the units still queued are not hashed (their digests are given up).
  ~digest_worker();
  digest_worker(const digest_worker&) = delete;
  digest_worker& operator=(const digest_worker&) = delete;

  // Hands `size` bytes (at most one unit) at `at` to `digest`. Any thread. Without a thread of its
  // own (none could be started) it hashes on the caller's.
  void hash(running_digest& digest, uint64_t at, const uint8_t* data, uint32_t size);

 private:
  struct job {
    running_digest* digest;
    uint32_t generation;
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size;
  };
  void main();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<job> queue_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  std::thread thread_;
  bool started_ = false;
  bool inline_ = false;
  bool stopping_ = false;
};
