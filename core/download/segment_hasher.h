#pragma once
// A job's thread that reads a stretch of its cache file back and computes its MD5, holding none of
// the engine's locks: the read of a 16 MiB segment from disk takes tens of milliseconds or more,
// and the stream server, which serves every player on one thread, must not wait for it. It holds
// one hash at a time: a player reads at one place, and hashing two segments of one file at once
// would share the same disk without making the one read first any sooner; every job has its own,
// so no job's check waits for another's.
//
// The result goes to the callback given at construction, on this thread, with nothing of this
// class locked: the callback may take the owner's locks. The owner must outlive the thread: it
// calls stop() (or destroys this) before anything the callback touches goes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/rid.h"
#include "base/stream.h"

class segment_hasher {
 public:
  static constexpr uint32_t kPieceSize = 131072;

  struct request {
    std::string name;  // the cache file, as the owner called it when it asked
    rid id;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t segment = 0;
    uint64_t generation = 0;  // the owner's, handed back with the result
  };
  struct result {
    request asked;
    // stored: `digest` holds the MD5; lost: the file is gone; not_stored: it does not hold every
    // byte, or (`not_now`) could not be read now.
    stream::outcome outcome = stream::outcome::not_stored;
    bool not_now = false;
    uint8_t digest[16] = {};
  };
  using done_fn = std::function<void(const result&)>;

  explicit segment_hasher(done_fn done) : done_(std::move(done)) {}
  // Stops the thread (see stop()).
  ~segment_hasher();
  segment_hasher(const segment_hasher&) = delete;
  segment_hasher& operator=(const segment_hasher&) = delete;

  // Hands `r` over, reading through `files` (which must outlive this). False when a hash is still
  // under way, or when there is no thread for it (none could be started, or stop() was called).
  bool start(stream* files, request r);
  // Whether a hash was handed over and is not done yet.
  bool busy() const { return busy_.load(); }
  // Whether hashes can be handed over at all (false once a thread could not be started).
  bool usable();
  // Ends the thread: a hash under way stops at its next piece and its result is dropped. Waits
  // for a callback that is running. Not from the callback.
  void stop();

  // The MD5 of [offset, offset + length) as `files` holds it under `name`, read in pieces of
  // kPieceSize; not_stored also when `stop` is set between two pieces.
  static stream::outcome read_digest(stream& files, std::string name, const rid& id,
                                     uint64_t offset, uint32_t length, uint8_t digest[16],
                                     bool& not_now, const std::atomic<bool>* stop = nullptr);

 private:
  void main();

  const done_fn done_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::thread thread_;
  bool started_ = false;
  bool pending_ = false;  // `next_` waits for the thread
  stream* files_ = nullptr;
  request next_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopping_{false};
};
