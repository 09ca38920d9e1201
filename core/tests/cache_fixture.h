#pragma once
// Helpers of the cache-file suites: a records store whose downloader records are freed at the
// end, videos of random bytes, and the independent trailer tool testing/cache_trailer.py.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datavault/data_vault.h"
#include "cache/file.h"
#include "cache/file_manager.h"
#include "cache/partial_file.h"
#include "fixture_process.h"
#include "platform/clock.h"
#include "index/index_client.h"
#include "servers.h"
#include "shared/md5.h"
#include "base/stru_download_info.h"

namespace core_testing {

using namespace orvo_testing;

constexpr uint32_t kUnit = 131072;
constexpr uint32_t kSeg = 2097152;
constexpr uint64_t kTrailer = 1896;

// A records store of the test's own; the downloader records it (or the scan) registered are freed
// by the destructor, for the keys it was told of.
struct cache_records {
  DataVault vault{1};
  std::set<std::string> keys;

  _STRU_DOWNLOAD_INFO* add(const std::string& key, uint64_t length) {
    auto* info = new _STRU_DOWNLOAD_INFO;
    EXPECT_TRUE(file_segment_plan(info, length));
    if (!vault.getHttpDownloaderList()->setDownLoader(key, info)) delete info;
    keys.insert(key);
    return vault.getHttpDownloaderList()->getDownLoader(key);
  }
  void track(const std::string& key) { keys.insert(key); }
  _STRU_DOWNLOAD_INFO* entry(const std::string& key) {
    return vault.getHttpDownloaderList()->getDownLoader(key);
  }
  bool has_status(const std::string& key) {
    return vault.getDownloadStatusInfo()->GetDownloadStatus(key) != nullptr;
  }
  ~cache_records() {
    for (const auto& key : keys) {
      _STRU_DOWNLOAD_INFO* info = entry(key);
      vault.getHttpDownloaderList()->delDownLoader(key);
      delete info;
    }
  }
};

// Registers `info` as the downloader record of the download `name`. Where a finished file the
// scan found registered the name first, that record is the download's, as the job takes it: it
// gets the sources of `info`, which is freed. Returns the record the download uses.
inline _STRU_DOWNLOAD_INFO* register_download(DataVault& store, const std::string& name,
                                              _STRU_DOWNLOAD_INFO* info) {
  auto* list = store.getHttpDownloaderList();
  if (list->setDownLoader(name, info)) return info;
  _STRU_DOWNLOAD_INFO* found = list->getDownLoader(name);
  found->http_sources = std::move(info->http_sources);
  delete info;
  return found;
}

// The digests the index server lists for the `size` bytes of `video`: one MD5 a 2 MiB segment.
inline digest_block segment_digests(const void* video, uint64_t size) {
  digest_block d;
  const uint32_t n = uint32_t((size + kSeg - 1) / kSeg);
  d.count = uint8_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t from = uint64_t(i) * kSeg;
    orvo::md5(static_cast<const uint8_t*>(video) + from, std::min<uint64_t>(kSeg, size - from),
              d.digests[i]);
  }
  return d;
}

inline std::string random_video(uint64_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = char(gen());
  return out;
}

inline rid md5_rid(const std::string& data) {
  rid id;
  orvo::md5(data.data(), data.size(), id.bytes);
  return id;
}

inline rid rid_of_text(uint8_t first) {
  rid id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = uint8_t(first + i);
  return id;
}

inline std::string md5_hex(const std::string& data) { return orvo::md5_hex_lower(data.data(), data.size()); }

inline bool stored(stream::outcome o) { return o == stream::outcome::stored; }

// Writes the given units (by index) of `video` through the manager.
inline bool write_units(file_manager& m, const std::string& name, const rid& id,
                        const std::string& video, const std::vector<size_t>& units) {
  bool all = true;
  for (size_t u : units) {
    uint64_t at = uint64_t(u) * kUnit;
    uint32_t n = uint32_t(std::min<uint64_t>(kUnit, video.size() - at));
    std::string n_name = name;
    all = stored(m.write(n_name, id, at, reinterpret_cast<const uint8_t*>(video.data()) + at, n,
                         video.size())) &&
          all;
  }
  return all;
}

inline std::vector<size_t> unit_range(size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t u = from; u < to; ++u) out.push_back(u);
  return out;
}

inline size_t unit_count(uint64_t length) { return size_t((length + kUnit - 1) / kUnit); }

// Reads [from, length) through the manager in 32768-byte steps, up to the first byte not held.
inline std::string read_all(file_manager& m, const std::string& name, const rid& id,
                            uint64_t length, uint64_t from = 0) {
  std::string out;
  std::vector<uint8_t> buffer(32768);
  for (uint64_t at = from; at < length;) {
    std::string n = name;
    int32_t got = 0;
    if (!m.read(n, id, at, buffer.data(), uint32_t(buffer.size()), got) || got <= 0) break;
    out.append(reinterpret_cast<char*>(buffer.data()), size_t(got));
    at += uint64_t(got);
  }
  return out;
}

inline std::string trailer_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ORVO_PYTHON3, std::string(ORVO_TESTING_DIR) + "/cache_trailer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv);
}

// The trailer as the independent parser reads it (one JSON line).
inline std::string parse_trailer(const std::string& path) { return trailer_tool({"parse", "--file", path}); }

// The JSON text the parser gives for a done record.
inline std::string done_record(uint32_t index, const std::string& md5, uint64_t offset,
                               uint64_t length) {
  return "{\"index\":" + std::to_string(index) + ",\"done\":1,\"md5\":\"" + md5 +
         "\",\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(length) + "}";
}

template <class F>
bool eventually(F done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// A disk that refuses (ENOSPC) every partial-file write touching the bytes [from, to) of a video
// `to` or more bytes long; the trailer, past the video, still fits. room() lets everything in.
class full_disk {
 public:
  full_disk(uint64_t from, uint64_t to) {
    from_ = from;
    length_ = to;
    partial_file::set_pwrite_call(&call);
  }
  ~full_disk() { partial_file::set_pwrite_call(nullptr); }
  void room() { from_ = ~uint64_t(0); }

 private:
  static ssize_t call(int fd, const void* data, size_t size, off_t offset) {
    if (uint64_t(offset) + size > from_ && uint64_t(offset) < length_) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, data, size, offset);
  }
  static inline std::atomic<uint64_t> from_{0};
  static inline std::atomic<uint64_t> length_{0};
};

// A disk with a bad place: a cache file read that reaches the bytes [from, to) stops short of them,
// and one that starts there fails with EIO, until a partial-file write covers them all (the drive
// then puts a sound sector in its place). With `unopenable`, opening a path that ends in it to read
// fails with EIO as well, for good.
class bad_disk {
 public:
  // `heals` false: no write puts a sound sector in place; the place fails at every read.
  bad_disk(uint64_t from, uint64_t to, const std::string& unopenable = "", bool heals = true) {
    from_ = from;
    to_ = to;
    heals_ = heals;
    failures_ = 0;
    unopenable_ = unopenable;
    file::set_read_calls(&open_call, &pread_call);
    partial_file::set_pwrite_call(&pwrite_call);
  }
  ~bad_disk() {
    file::set_read_calls(nullptr, nullptr);
    partial_file::set_pwrite_call(nullptr);
  }
  // Reads and opens refused so far.
  int failures() const { return failures_.load(); }
  bool healed() const { return from_.load() >= to_.load(); }

 private:
  static int open_call(const char* path, int flags) {
    const std::string p = path;
    if (!unopenable_.empty() && p.size() >= unopenable_.size() &&
        p.compare(p.size() - unopenable_.size(), unopenable_.size(), unopenable_) == 0) {
      ++failures_;
      errno = EIO;
      return -1;
    }
    return ::open(path, flags);
  }
  static ssize_t pread_call(int fd, void* data, size_t size, off_t offset) {
    const uint64_t at = uint64_t(offset), from = from_.load(), to = to_.load();
    if (at < to && at + size > from) {
      if (at < from) return ::pread(fd, data, size_t(from - at), offset);
      ++failures_;
      errno = EIO;
      return -1;
    }
    return ::pread(fd, data, size, offset);
  }
  static ssize_t pwrite_call(int fd, const void* data, size_t size, off_t offset) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (heals_.load() && n > 0 && uint64_t(offset) <= from_.load() &&
        uint64_t(offset) + uint64_t(n) >= to_.load())
      from_ = to_.load();
    return n;
  }
  static inline std::atomic<uint64_t> from_{0};
  static inline std::atomic<uint64_t> to_{0};
  static inline std::atomic<int> failures_{0};
  static inline std::atomic<bool> heals_{true};
  // Set before the calls are put in and read only while they are.
  static inline std::string unopenable_;
};

// A slow place on the disk: a read of the cache file whose path ends in `suffix` that reaches the
// bytes [from, to) waits (under the file's lock, as a slow disk keeps it) until release(), or
// until `give_up_ms` have passed, which ends the hold for good (a bound for a build whose reads
// would wait on the test's own thread). Other files and places are read at once.
class held_disk {
 public:
  held_disk(const std::string& suffix, uint64_t from, uint64_t to, int give_up_ms = 10000) {
    std::lock_guard<std::mutex> lock(mutex_);
    suffix_ = suffix;
    from_ = from;
    to_ = to;
    give_up_ms_ = give_up_ms;
    holding_ = true;
    gave_up_ = false;
    waiting_ = reads_ = 0;
    file::set_read_calls(nullptr, &pread_call);
  }
  ~held_disk() {
    release();
    file::set_read_calls(nullptr, nullptr);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Reads of the place waiting now, and reads of it so far (the held ones and those after).
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  // The hold ran out before release().
  bool gave_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gave_up_;
  }

 private:
  static bool of_the_file(int fd) {
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0) return false;
    const std::string p(path, size_t(n));
    return p.size() >= suffix_.size() &&
           p.compare(p.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
  }
  static ssize_t pread_call(int fd, void* data, size_t size, off_t offset) {
    const uint64_t at = uint64_t(offset);
    std::unique_lock<std::mutex> lock(mutex_);
    if (at < to_ && at + size > from_ && of_the_file(fd)) {
      ++reads_;
      ++waiting_;
      changed_.notify_all();
      if (holding_ &&
          !changed_.wait_for(lock, std::chrono::milliseconds(give_up_ms_), [] { return !holding_; })) {
        holding_ = false;
        gave_up_ = true;
      }
      --waiting_;
    }
    lock.unlock();
    return ::pread(fd, data, size, offset);
  }
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::string suffix_;
  static inline uint64_t from_ = 0;
  static inline uint64_t to_ = 0;
  static inline int give_up_ms_ = 0;
  static inline bool holding_ = false;
  static inline bool gave_up_ = false;
  static inline int waiting_ = 0;
  static inline int reads_ = 0;
};

// While it lives the process has no file descriptor left: its limit is lowered to a few above the
// highest one open and the rest are taken, so the next open() fails with EMFILE.
class no_descriptor_left {
 public:
  no_descriptor_left() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // open() takes the lowest free descriptor and fails once that one is not below the limit.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free >= 0) ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = rlim_t(lowest_free + 8);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 4096; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    exhausted_ = probe < 0 && errno == EMFILE;
    if (probe >= 0) ::close(probe);
  }
  ~no_descriptor_left() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

// A scan held on a large sparse finished file "e.flv" that it hashes, before the names after it;
// it goes on once that file is cut short (its hash then fails, and the file is left out).
struct held_scan {
  std::string path;
  explicit held_scan(const std::string& folder) : path(folder + "/e.flv") {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(64) << 30), 0);
    ::close(fd);
  }
  bool start(file_manager& cache, const std::string& folder, DataVault& store) {
    cache.set_data_vault(&store);
    cache.start(folder + "/");
    for (int i = 0; i < 2000; ++i) {
      if (store.getDownloadStatusInfo()->GetDownloadStatus("e.flv")) return true;
      platform::Sleep(10);
    }
    return false;
  }
  bool let_go(file_manager& cache) {
    if (::truncate(path.c_str(), 0) != 0) return false;
    for (int i = 0; i < 2000 && !cache.scan_finished(); ++i) platform::Sleep(10);
    return cache.scan_finished();
  }
};

}  // namespace core_testing
