// The download records under the accelerator's thread pattern: nanoseconds per status-table
// operation beside a bare std::map under one std::mutex, and the disk-cache index image written and
// read back beside a memcpy of as many bytes. Figures only; there is no target.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datavault/data_vault.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds as a double, so averages keep their fractions.
double Ns(Clock::duration d) { return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }

// Gives DownloadStatusInfo the same four calls as MapTable, so Run<Table> can time either one. Sum
// copies the status that GetAllDownloadStatus points to.
class VaultTable {
 public:
  void Set(const std::string& key, const status& s) { table_.SetDownloadStatus(key, s); }
  status* Get(const std::string& key) { return table_.GetDownloadStatus(key); }
  void Del(const std::string& key) { table_.DelDownloadStatus(key); }
  status Sum() { return *table_.GetAllDownloadStatus(); }

 private:
  DownloadStatusInfo table_;
};

// The reference: the same table as a bare map under one mutex.
class MapTable {
 public:
  // A new key is inserted as it is. For a key already present, add_status merges `s` into the
  // stored entry instead of replacing it.
  void Set(const std::string& key, const status& s) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = map_.emplace(key, s);
    if (!it.second) add_status(it.first->second, s);
  }
  // The pointer is returned after the lock is released. The scan thread only compares it with
  // null.
  status* Get(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  void Del(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    map_.erase(key);
  }
  // Starts from a value-initialised status and adds every entry while holding the lock.
  status Sum() {
    std::lock_guard<std::mutex> hold(mutex_);
    status sum{};
    for (const auto& entry : map_) add_status(sum, entry.second);
    return sum;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, status> map_;
};

// The prefix is followed by 27 zero-padded hex digits and ".flv". The prefixes "live" and "new"
// keep the looked-up keys and the churned keys apart.
std::string Key(const char* prefix, int i) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%027x.flv", prefix, i);
  return text;
}

struct Figures {
  double sum, set, get, del;
};

// Three threads at once: a "timer" that sums, a "broadcast" thread that registers and removes
// downloads, and a "scan" thread that looks records up.
template <class Table>
Figures Run(int keys) {
  // Only "live" keys are preloaded and only they are looked up, while the broadcast thread adds
  // and removes "new" keys. A Get that returns null therefore means a live record was lost, and
  // the run aborts.
  Table table;
  std::vector<std::string> present;
  for (int i = 0; i < keys; ++i) {
    present.push_back(Key("live", i));
    table.Set(present.back(), status{});
  }
  constexpr int kSums = 20000;
  constexpr int kBatches = 4000, kBatch = 50;
  std::atomic<int> ready{0};
  // Each thread counts itself in and spins until all three have arrived, so the timed loops
  // overlap. The fresh keys are built before this point, so string building is not timed.
  auto start_together = [&] {
    ready.fetch_add(1);
    while (ready.load() < 3) std::this_thread::yield();
  };
  Figures f{};
  // Writing each Sum result to a volatile keeps the calls from being optimised away.
  volatile float sink = 0;

  std::thread timer([&] {
    start_together();
    auto t0 = Clock::now();
    for (int i = 0; i < kSums; ++i) sink = sink + table.Sum().http_download_speed;
    f.sum = Ns(Clock::now() - t0) / kSums;
  });
  std::thread broadcast([&] {
    std::vector<std::string> fresh;
    for (int i = 0; i < kBatch; ++i) fresh.push_back(Key("new", i));
    start_together();
    Clock::duration set{}, del{};
    // 4000 batches of 50 make 200000 Sets and 200000 Dels. Each kind is timed separately and
    // averaged over 200000.
    for (int b = 0; b < kBatches; ++b) {
      auto t0 = Clock::now();
      for (const auto& key : fresh) table.Set(key, status{});
      auto t1 = Clock::now();
      for (const auto& key : fresh) table.Del(key);
      del += Clock::now() - t1;
      set += t1 - t0;
    }
    f.set = Ns(set) / (kBatches * kBatch);
    f.del = Ns(del) / (kBatches * kBatch);
  });
  std::thread scan([&] {
    start_together();
    auto t0 = Clock::now();
    long n = 0;
    // n reaches 200000. Lookups cycle through the live keys: with 64 keys, call n uses key n % 64.
    for (int b = 0; b < kBatches; ++b)
      for (int i = 0; i < kBatch; ++i, ++n)
        if (table.Get(present[size_t(n) % present.size()]) == nullptr) std::abort();
    f.get = Ns(Clock::now() - t0) / double(n);
  });
  timer.join();
  broadcast.join();
  scan.join();
  return f;
}

void StatusTable() {
  std::printf("status table, three threads (ns per operation)\n");
  std::printf("%5s  %-22s %10s %10s %10s %10s\n", "keys", "table", "Sum", "Set", "Get", "Del");
  for (int keys : {64, 500}) {
    Figures ours = Run<VaultTable>(keys);
    Figures ref = Run<MapTable>(keys);
    std::printf("%5d  %-22s %10.0f %10.0f %10.0f %10.0f\n", keys, "DownloadStatusInfo", ours.sum,
                ours.set, ours.get, ours.del);
    std::printf("%5d  %-22s %10.0f %10.0f %10.0f %10.0f\n", keys, "std::map + std::mutex", ref.sum,
                ref.set, ref.get, ref.del);
  }
}

// Fills 500 entries of size 4294967295, the largest 32-bit unsigned value. Entry i has offset i ×
// 917504 and length 1703936; for example, i = 2 gives offset 1835008.
void DiskIndex() {
  DiskFileInfo full(1);
  full.Init(nullptr, 0);
  for (int i = 0; i < 500; ++i) {
    char md5[33];
    std::snprintf(md5, sizeof md5, "%032x", i);
    full.SetDiskFileInfo(md5, 4294967295u);
    full.SetDiskFileDownLoadTagOffset(md5, int64_t(i) * 131072 * 7, 131072u * 13);
  }

  // Each figure is the best of 10 rounds, which is why each starts at 1e30.
  constexpr int kRounds = 10;
  double write = 1e30, read = 1e30, copy = 1e30;
  std::vector<uint8_t> image;
  for (int r = 0; r < kRounds; ++r) {
    // The zeroed area is sized by getAllStatusSize. The image is that area followed by the tag
    // text, and it is read back with Init; a failed read aborts the run.
    std::vector<uint8_t> area(full.getAllStatusSize(), 0);
    uint8_t* buffer = area.data();
    std::string tags;
    auto t0 = Clock::now();
    full.getAllFileInfo(buffer, tags);
    write = std::min(write, Ns(Clock::now() - t0));

    image = area;
    image.insert(image.end(), tags.begin(), tags.end());
    DiskFileInfo loaded(1);
    t0 = Clock::now();
    if (!loaded.Init(image.data(), image.size())) std::abort();
    read = std::min(read, Ns(Clock::now() - t0));
  }
  // Our write fills fresh memory (the caller's new text), so the reference is shown both ways.
  double copy_fresh = 1e30;
  // `target` is allocated once and reused after the first copy, while `fresh` is new memory every
  // round. Comparing their middle bytes reads both copies and aborts if they differ.
  std::vector<uint8_t> target(image.size());
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    std::memcpy(target.data(), image.data(), image.size());
    copy = std::min(copy, Ns(Clock::now() - t0));
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[image.size()]);
    t0 = Clock::now();
    std::memcpy(fresh.get(), image.data(), image.size());
    copy_fresh = std::min(copy_fresh, Ns(Clock::now() - t0));
    if (fresh[image.size() / 2] != target[image.size() / 2]) std::abort();
  }
  std::printf("\ndisk-cache index, 500 files of 4294967295 bytes (%zu-byte image, best of %d)\n",
              image.size(), kRounds);
  std::printf("  write (getAllFileInfo)  %10.3f ms\n", write / 1e6);
  std::printf("  read back (Init)        %10.3f ms\n", read / 1e6);
  std::printf("  memcpy, fresh target    %10.3f ms\n", copy_fresh / 1e6);
  std::printf("  memcpy, touched target  %10.3f ms\n", copy / 1e6);
}

}  // namespace

int main() {
  StatusTable();
  DiskIndex();
  return 0;
}
