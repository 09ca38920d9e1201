// Removing a download while units still arrive: the units the cache holds in memory stay readable
// for as long as a download may still finish a segment with them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <thread>

#include "cache_fixture.h"
#include "core.h"
#include "log_capture.h"
#include "servers.h"
#include "download/http_downloader.h"
#include "download/scheduler.h"
#include "shared/cache_name.h"

namespace core_testing {
namespace {

// A video of three 2 MiB segments on nginx, and an engine that is not started (no heartbeat, so no
// source fetches anything: the test hands the units to the scheduler itself, as a transfer thread
// would) over a cache folder of its own.
struct removal_fixture {
  removal_fixture() {
    EXPECT_TRUE(make_random_file(nginx.root.path() + "/v/p/clip.flv", 3 * kSeg - 1000, 9));
    video = read_file(nginx.root.path() + "/v/p/clip.flv");
    engine.set_data_vault(&records.vault);
    engine.files().start(cache.path() + "/");
    for (int i = 0; i < 1000 && !engine.files().scan_finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~removal_fixture() { engine.shutdown(); }

  // The download once its start has run: where its name holds a file, that ends on a thread of
  // the engine's own, after add_download has returned.
  std::shared_ptr<downloader_manager> add(const std::string& address) { return add(address, name); }
  std::shared_ptr<downloader_manager> add(const std::string& address,
                                          const std::string& cache_file_name) {
    engine.add_download(address.c_str(), cache_file_name.c_str());
    std::shared_ptr<downloader_manager> job = engine.find_job(address);
    for (int i = 0; i < 2000 && job && !job->file_taken(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return job;
  }
  void deliver(downloader_manager& job, uint32_t unit) {
    std::vector<uint8_t> bytes(kUnit);
    const uint64_t at = uint64_t(unit) * kUnit;
    std::memcpy(bytes.data(), video.data() + at, std::min<uint64_t>(kUnit, video.size() - at));
    job.sched().on_data(unit * kUnit, 0, bytes.data(), false, 0);
  }
  // What the download answers for the unit (its held copy), compared with the video.
  bool readable(const std::string& address, uint32_t unit) {
    std::vector<char> out(kUnit);
    int got = engine.read(address.c_str(), unit * kUnit, 0, out.data(), int(out.size()), 0);
    return got == int(kUnit) && std::memcmp(out.data(), video.data() + uint64_t(unit) * kUnit, kUnit) == 0;
  }

  nginx_server nginx;
  temp_folder cache;
  cache_records records;
  core engine;
  std::string video;
  const std::string address = nginx.url("/v/p/clip.flv");
  const std::string name = orvo::cache_file_name(address);
};

// The player leaves while a transfer still delivers: the unit that completes segment 0 arrives
// while remove_download waits for the engine lock. Its segment is checked against what the cache
// holds, which must still be every unit of it.
TEST(RemoveDownload, AUnitArrivingDuringTheRemovalFindsItsSegmentReadable) {
  log_capture logs;
  removal_fixture f;
  auto job = f.add(f.address);
  ASSERT_TRUE(job && job->file_length() == f.video.size());
  // Units 1 to 15 of segment 0 (held in memory: no file is on disk before the 17th).
  for (uint32_t k = 1; k < 16; ++k) f.deliver(*job, k);
  ASSERT_EQ(job->sched().segment(0).done_count.load(), 15u);

  f.engine.lock();
  std::thread remover([&] { f.engine.remove_download(f.address.c_str()); });
  // Time for the removal to do whatever it does before it needs the engine lock.
  for (int i = 0; i < 50 && f.readable(f.address, 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.deliver(*job, 0);
  const uint64_t done = job->sched().done_bitmap();
  job.reset();
  f.engine.unlock();
  remover.join();

  EXPECT_EQ(done & 1, 1u);
  EXPECT_EQ(logs.count("cannot be read back"), 0);
  EXPECT_EQ(logs.count("failed its MD5 check"), 0);
  EXPECT_EQ(f.engine.find_job(f.address), nullptr);
}

// Two addresses of one video share its cache file name (the query is not part of the name); the
// second download runs under a numbered name of its own. Removing it leaves the first one's held
// units alone.
TEST(RemoveDownload, AnotherAddressOfTheSameFileKeepsItsHeldUnits) {
  removal_fixture f;
  const std::string other = f.address + "?start=100";
  auto job = f.add(f.address);
  ASSERT_TRUE(job && job->started());
  auto idle = f.add(other);
  ASSERT_TRUE(idle && idle->started());
  EXPECT_NE(idle->status_key(), job->status_key());
  idle.reset();
  for (uint32_t k = 0; k < 4; ++k) f.deliver(*job, k);
  job.reset();

  f.engine.remove_download(other.c_str());
  for (uint32_t k = 0; k < 4; ++k) EXPECT_TRUE(f.readable(f.address, k)) << k;
  f.engine.remove_download(f.address.c_str());
  EXPECT_EQ(f.engine.find_job(f.address), nullptr);
}

// A video of at most 16 units is finished in memory and served from there. Another video's
// finished file holds its plain name, so its download runs under "(1)": removing it frees the units
// of that file (they were kept for good, 2 MiB a video), and the plain name's file is neither
// touched nor taken for it.
TEST(RemoveDownload, TheUnitsOfANumberedDownloadAreFreedWithIt) {
  removal_fixture f;
  const std::string small = random_video(16ull * kUnit - 1000, 21);
  write_file(f.nginx.root.path() + "/v/q/small.flv", small);
  const std::string address = f.nginx.url("/v/q/small.flv");
  const std::string name = orvo::cache_file_name(address);
  const std::string plain_video = random_video(kSeg + 5000, 22);
  // Laid in place once the scan has passed: the download has to tell it apart itself.
  write_file(f.cache.path() + "/" + name, plain_video);

  auto job = f.add(address, name);
  ASSERT_TRUE(job && job->started());
  const std::string numbered = job->cache_file_name();
  ASSERT_NE(numbered, name);
  f.records.track(numbered);
  for (uint32_t k = 0; k < 16; ++k) {
    std::vector<uint8_t> unit(kUnit, 0);
    const uint64_t at = uint64_t(k) * kUnit;
    std::memcpy(unit.data(), small.data() + at, std::min<uint64_t>(kUnit, small.size() - at));
    job->sched().on_data(uint32_t(at), 0, unit.data(), false, 0);
  }
  job->sched().finish_if_done();
  ASSERT_TRUE(job->sched().finished());
  job.reset();
  auto held = std::dynamic_pointer_cast<partial_file>(f.engine.files().download_file(numbered));
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->completed());
  ASSERT_EQ(held->units_in_memory(), 16u);

  f.engine.remove_download(address.c_str());
  EXPECT_EQ(held->units_in_memory(), 0u);
  EXPECT_TRUE(read_file(f.cache.path() + "/" + name) == plain_video);
  EXPECT_EQ(f.engine.files().download_file(name), nullptr);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(f.cache.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{name});
}

// An HTTP source that only records the runs it is given.
class run_recorder : public http_downloader {
 public:
  std::vector<uint64_t> runs;
  bool start(uint32_t low, uint32_t high, uint32_t, uint32_t) override {
    runs.push_back((uint64_t(high) << 32) | low);
    return true;
  }
  void stop() override {}
};

// The disk refuses two units of segment 0 at the flush: every segment is checked, but the file
// cannot finish while they wait in memory, and the player leaves. The engine destroys the job, and
// with it the download record, and then drops the held units: the file must no longer count
// segment 0 as held, so that a new download of the video fetches that segment alone and finishes
// the video in its one file.
TEST(RemoveDownload, HeldUnitsDroppedAfterTheJobIsGoneAreFetchedAgain) {
  removal_fixture f;
  const std::string tmp = f.cache.path() + "/" + f.name + ".core.tmp";
  {
    full_disk disk(14ull * kUnit, 16ull * kUnit);
    auto job = f.add(f.address);
    ASSERT_TRUE(job && job->started());
    for (uint32_t k = 0; k < unit_count(f.video.size()); ++k) f.deliver(*job, k);
    ASSERT_EQ(job->sched().done_count(), 3u);
    job.reset();
    f.engine.remove_download(f.address.c_str());
  }
  ASSERT_EQ(f.records.entry(f.name), nullptr);
  ASSERT_TRUE(exists(tmp));
  const std::shared_ptr<file> left = f.engine.files().download_file(f.name);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->bitmap(), 6u);

  auto job = f.add(f.address);
  ASSERT_TRUE(job && job->started());
  uint8_t digest[16];
  bool recorded = false;
  EXPECT_FALSE(f.engine.files().holds_segment(f.name, 0, digest, recorded));
  EXPECT_TRUE(f.engine.files().holds_segment(f.name, kSeg, digest, recorded));
  run_recorder source;
  job->sched().assign_work(&source, 20, 1.0f, scheduler::kHttp);
  ASSERT_EQ(source.runs, std::vector<uint64_t>{0});
  for (uint32_t k = 0; k < 16; ++k) f.deliver(*job, k);
  job->sched().assign_work(&source, 40, 1.0f, scheduler::kHttp);
  EXPECT_EQ(source.runs.size(), 1u);
  EXPECT_EQ(job->sched().done_count(), 3u);
  job->sched().finish_if_done();
  EXPECT_TRUE(job->sched().finished());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(f.cache.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{f.name});
  EXPECT_TRUE(read_file(f.cache.path() + "/" + f.name) == f.video);
}

}  // namespace
}  // namespace core_testing
