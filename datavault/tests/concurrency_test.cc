// The records under the threads that use them in the accelerator process: the engine's 1-ms timer
// thread, the stream server's broadcast thread and the engine's cache-scan thread. Runs under
// ThreadSanitizer as well as AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datavault/data_vault.h"
#include "status_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRunTime = 2s;
constexpr auto kGiveUp = 120s;  // bounds the wait for the minimum work below on a starved machine

std::string DownloadKey(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%032x.flv", n);
  return text;
}

_STRU_DOWNLOAD_INFO* FakeRecord(uintptr_t n) {
  // Never dereferenced: the list only stores the pointer.
  return reinterpret_cast<_STRU_DOWNLOAD_INFO*>(0x10000 + 16 * n);
}

// What the engine writes into its download's record once a second. The speeds are multiples of
// 0.25 below 4, so that float sums are exact in any order.
status Rewrite(int download, uint64_t tick) {
  status s{};
  s.http_download_speed = float(download % 8) * 0.5f;
  s.http_accelerator_count = uint32_t(download % 5);
  s.p2p_download_speed = float(tick % 4) * 0.25f;
  s.p2p_download_count = uint32_t(tick % 3);
  s.total_filelength = 1000000u + uint64_t(download);
  s.total_downloaded = tick;
  return s;
}

// The test's stand-in for the engine: its lock and the bookkeeping it guards.
struct Engine {
  std::mutex lock;
  std::map<std::string, std::pair<int, status>> live;  // key -> (download number, expected)
  std::deque<std::string> order;                       // live keys, oldest first
  std::vector<std::string> removed;
};

TEST(DataVaultConcurrency, TimerBroadcastAndScanThreads) {
  DataVault& vault = DataVault::Instance();  // first call before any thread starts
  DownloadStatusInfo* table = vault.getDownloadStatusInfo();
  CDownloaderList* list = vault.getHttpDownloaderList();
  Engine engine;

  const auto start = Clock::now();
  auto keep_going = [&](bool enough) {
    auto now = Clock::now();
    return (now < start + kRunTime || !enough) && now < start + kGiveUp;
  };
  std::atomic<bool> failed{false};

  std::thread timer([&] {
    auto next = Clock::now();
    uint64_t tick = 0;
    while (keep_going(tick >= 200)) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      ++tick;
      if (tick % 20 == 0) {
        status copy = *table->GetAllDownloadStatus();  // the status step, without the engine lock
        (void)copy;
      }
      if (tick % 50 == 0) {
        std::lock_guard<std::mutex> hold(engine.lock);
        for (auto& entry : engine.live) {
          status* record = table->GetDownloadStatus(entry.first);
          if (record == nullptr) {
            failed = true;
            continue;
          }
          status now = Rewrite(entry.second.first, tick);
          *record = now;
          entry.second.second = now;
        }
      }
    }
  });

  std::thread broadcast([&] {
    int created = 0;
    while (keep_going(created >= 50)) {
      {
        std::lock_guard<std::mutex> hold(engine.lock);
        const std::string key = DownloadKey(created);
        table->SetDownloadStatus(key, status{});
        if (!list->setDownLoader(key, FakeRecord(uintptr_t(created)))) failed = true;
        engine.live[key] = {created, status{}};
        engine.order.push_back(key);
        ++created;
        status copy = *table->GetAllDownloadStatus();  // the engine's get_status
        (void)copy;
        if (engine.order.size() > 12) {
          const std::string old = engine.order.front();
          engine.order.pop_front();
          list->delDownLoader(old);
          if (!table->DelDownloadStatus(old)) failed = true;
          engine.live.erase(old);
          engine.removed.push_back(old);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  status scan_sum{};
  std::vector<std::string> scan_keys;
  std::thread scan([&] {
    while (keep_going(scan_keys.size() >= 500) && scan_keys.size() < 4000) {
      const int n = int(scan_keys.size());
      const std::string key = "found-" + std::to_string(n) + ".flv";
      status s{};
      s.total_filelength = 5000u + uint64_t(n);
      s.total_downloaded = 5000u + uint64_t(n);
      s.p2p_backup_count = 1;
      table->SetDownloadStatus(key, s);
      if (n % 2 == 0) table->SetDownloadStatus(key, s);  // found twice: the records add up
      if (!list->setDownLoader(key, FakeRecord(1000000u + uintptr_t(n)))) failed = true;
      add_status(scan_sum, s);
      if (n % 2 == 0) add_status(scan_sum, s);
      scan_keys.push_back(key);
      std::this_thread::sleep_for(200us);
    }
  });

  timer.join();
  broadcast.join();
  scan.join();
  ASSERT_LT(Clock::now(), start + kGiveUp) << "the threads never did their minimum work";
  EXPECT_FALSE(failed);

  status want = scan_sum;
  for (const auto& entry : engine.live) add_status(want, entry.second.second);
  ExpectStatusEq(want, *table->GetAllDownloadStatus());

  for (const auto& entry : engine.live)
    EXPECT_EQ(FakeRecord(uintptr_t(entry.second.first)), list->getDownLoader(entry.first));
  for (const std::string& key : engine.removed) {
    EXPECT_EQ(nullptr, list->getDownLoader(key)) << key;
    EXPECT_EQ(nullptr, table->GetDownloadStatus(key)) << key;
  }
  for (size_t n = 0; n < scan_keys.size(); ++n)
    EXPECT_EQ(FakeRecord(1000000u + n), list->getDownLoader(scan_keys[n]));
}

std::string Md5(int i) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", i);
  return text;
}

TEST(DataVaultConcurrency, DiskIndexStaysOneFilePerSlot) {
  DataVault vault;
  DiskFileInfo& index = vault.getDiskFileInfo();  // created before the threads
  ASSERT_TRUE(index.Init(nullptr, 0));

  constexpr int kThreads = 4;
  constexpr int kFilesPerThread = 200;  // 800 names for 500 slots: full-index eviction too
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&index, t] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kFilesPerThread; ++i) {
          const std::string md5 = Md5(t * 10000 + i);
          const uint32_t size = 1u + uint32_t(i) * 65536u;
          index.SetDiskFileInfo(md5, size);
          index.SetDiskFileDownLoadTagOffset(md5, int64_t(i) * 4096, 131072);
          std::string tag = index.GetDiskFileDownLoadTag(md5);
          if (!tag.empty()) {
            EXPECT_NE(std::string::npos, tag.find('1')) << md5;
          }
          index.GetDiskFileInfo(md5);  // the shared result record itself is not read here
          if ((i + round) % 3 == 0) index.DelDiskFileInfo(md5);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<uint8_t> image(index.getAllStatusSize(), 0);
  uint8_t* buffer = image.data();
  std::string tags;
  ASSERT_TRUE(index.getAllFileInfo(buffer, tags));
  image.insert(image.end(), tags.begin(), tags.end());

  // Loading checks slot numbers, unique MD5s and the count against the used slots.
  DiskFileInfo loaded(1);
  ASSERT_TRUE(loaded.Init(image.data(), image.size()));
  uint32_t used = 0;
  std::set<std::string> names;
  for (size_t k = 0; k < 500; ++k) {
    const uint8_t* slot = image.data() + 5 + 56 * k;
    uint64_t size = 0;
    for (int b = 7; b >= 0; --b) size = (size << 8) | slot[34 + b];
    if (size == 0) continue;
    ++used;
    names.insert(std::string(reinterpret_cast<const char*>(slot + 2), 32));
  }
  EXPECT_EQ(used, index.GetDiskFileCount());
  EXPECT_EQ(used, loaded.GetDiskFileCount());
  EXPECT_EQ(used, names.size());
  EXPECT_GT(used, 0u);
}

}  // namespace
