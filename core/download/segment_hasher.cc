/*
 * Reads a stretch of a cache file back and computes its MD5 on one worker thread, one request at a
 * time. start hands a request over under the mutex and wakes the thread, which hashes outside the
 * lock and passes the result to the owner's callback; stop sets the stopping flag, which the wait
 * and the read loop both check, and joins.
 */
#include "download/segment_hasher.h"

#include <system_error>
#include <vector>

#include "platform/log.h"
#include "shared/md5.h"

segment_hasher::~segment_hasher() { stop(); }

void segment_hasher::stop() {
  {
    // Setting the flag under the mutex means the thread cannot test its wait condition between the
    // store and the notify and then sleep for good.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
    work_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool segment_hasher::start(stream* files, request r) {
  if (!files) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_.load() || busy_.load()) return false;
  // The thread is made at the first request; if that fails, started_ stays set and the unjoinable
  // thread makes this and every later start return false.
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread(&segment_hasher::main, this);
    } catch (const std::system_error& e) {
      platform::debug_printf("scheduler: no thread to check found segments on: %s\n", e.what());
    }
  }
  if (!thread_.joinable()) return false;
  files_ = files;
  next_ = std::move(r);
  pending_ = true;
  busy_.store(true);
  work_.notify_one();
  return true;
}

bool segment_hasher::usable() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopping_.load() && (!started_ || thread_.joinable());
}

void segment_hasher::main() {
  for (;;) {
    result out;
    stream* files = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return stopping_.load() || pending_; });
      if (stopping_.load()) return;
      out.asked = std::move(next_);
      files = files_;
      pending_ = false;
    }
    const request& r = out.asked;
    out.outcome = read_digest(*files, r.name, r.id, r.offset, r.length, out.digest, out.not_now,
                              &stopping_);
    // A stop during the read drops the result, as stop() promises.
    if (stopping_.load()) return;
    // The owner may ask for the next hash from within the callback.
    busy_.store(false);
    done_(out);
  }
}

stream::outcome segment_hasher::read_digest(stream& files, std::string name, const rid& id,
                                            uint64_t offset, uint32_t length, uint8_t digest[16],
                                            bool& not_now, const std::atomic<bool>* stop) {
  not_now = false;
  std::vector<uint8_t> buffer(kPieceSize);
  MD5_CTX ctx;
  MD5Init(&ctx);
  const uint64_t end = offset + length;
  for (uint64_t at = offset; at < end;) {
    if (stop && stop->load()) return stream::outcome::not_stored;
    const uint64_t rest = end - at;
    // A length of 300000 reads 131072, 131072, then 37856 bytes.
    const uint32_t want = rest < kPieceSize ? uint32_t(rest) : kPieceSize;
    int32_t got = 0;
    if (!files.read(name, id, at, buffer.data(), want, got)) return stream::outcome::lost;
    // A negative count means the bytes could not be read now; zero means they are not stored.
    not_now = got < 0;
    if (got <= 0) return stream::outcome::not_stored;
    MD5Update(&ctx, buffer.data(), size_t(got));
    at += uint64_t(got);
  }
  MD5Final(digest, &ctx);
  return stream::outcome::stored;
}
