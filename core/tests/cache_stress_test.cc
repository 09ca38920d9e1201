// Several transfer threads writing one video in shuffled order (so that several reach the 17th
// unit together) while another reads, asks has_data and records segments, and the scan lists a
// folder; then four videos written by four threads at once. No unit may be lost or mixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "cache_fixture.h"

namespace core_testing {
namespace {

// Five rounds, each with a fresh manager on a new copy of the folder. The shuffle is seeded with
// the round number, so each round writes in a different order that can be reproduced.
TEST(CacheStress, FourWritersOneVideoWithAReaderAndTheScan) {
  temp_folder folder;
  cache_records records;
  // Other files for the scan to hash meanwhile.
  for (int i = 0; i < 6; ++i) {
    const std::string name = "other" + std::to_string(i) + ".flv";
    write_file(folder.path() + "/" + name, random_video(3 * 1048576, 100 + i));
    records.track(name);
  }
  const std::string video = random_video(40 * kUnit + 777, 21);  // 41 units, 3 segments
  const std::string name = "S.flv";
  records.add(name, video.size());
  const rid id = rid_of_text(0x44);

  for (int round = 0; round < 5; ++round) {
    file_manager m;
    m.set_data_vault(&records.vault);
    temp_folder cache;
    // The six other files are copied into the new cache before start, so the scan has files to
    // hash while the writers run.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      std::filesystem::copy_file(entry.path(), cache.path() + "/" + entry.path().filename().string());
    m.start(cache.path() + "/");

    std::vector<size_t> units = unit_range(0, unit_count(video.size()));
    std::shuffle(units.begin(), units.end(), std::mt19937(round));
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        std::vector<size_t> mine;
        // Thread t takes every fourth entry of the shuffled list, starting at entry t. The four
        // sets are disjoint and together cover every unit once.
        for (size_t k = size_t(t); k < units.size(); k += 4) mine.push_back(units[k]);
        if (!write_units(m, name, id, video, mine)) ++failures;
      });
    }
    std::thread reader([&] {
      std::vector<uint8_t> buffer(kUnit);
      uint32_t seg = 0;
      while (writing.load()) {
        std::string n = name;
        int32_t got = 0;
        // The reader walks the video in steps of 977 KiB, wrapping at its size. For example, seg 1
        // gives 1000448 before the modulo.
        const uint64_t at = (uint64_t(seg) * 977 * 1024) % video.size();
        // Within one unit: a unit is either written whole or not at all.
        const uint32_t want = uint32_t(std::min<uint64_t>(4096, kUnit - at % kUnit));
        // A failure needs all of these: a successful read, got > 0, bytes unequal to the video's,
        // and bytes that are not all zero.
        if (m.read(n, id, at, buffer.data(), want, got) && got > 0 &&
            std::memcmp(buffer.data(), video.data() + at, size_t(got)) != 0 &&
            std::string(reinterpret_cast<char*>(buffer.data()), size_t(got)) !=
                std::string(size_t(got), '\0'))
          ++failures;  // bytes that are neither the video's nor not yet written
        // The result is ignored; the call only runs has_data alongside the writers.
        m.has_data(id, uint32_t(at), 0);
        ++seg;
      }
    });
    for (auto& w : writers) w.join();
    // The flag is cleared only after every writer has joined, so the reader runs through the whole
    // write phase.
    writing.store(false);
    reader.join();
    ASSERT_EQ(failures.load(), 0);
    // Now every segment is recorded (concurrently, two threads per segment).
    std::vector<std::thread> recorders;
    // Both threads record all three segments, so segment_done gets each segment twice and at the
    // same time.
    for (int t = 0; t < 2; ++t)
      recorders.emplace_back([&] {
        for (uint32_t i = 0; i < 3; ++i) {
          uint64_t from = uint64_t(i) * kSeg;
          // The last segment is shorter: video.size() minus 2 * kSeg.
          uint32_t n = uint32_t(std::min<uint64_t>(kSeg, video.size() - from));
          uint8_t d[16];
          orvo::md5(video.data() + from, n, d);
          m.segment_done(name, id, from, n, d);
        }
      });
    for (auto& r : recorders) r.join();
    ASSERT_TRUE(eventually([&] { return m.scan_finished(); }, 20000));

    EXPECT_EQ(read_all(m, name, id, video.size()), video) << round;
    const std::string tmp = cache.path() + "/S.flv.core.tmp";
    const std::string on_disk = read_file(tmp);
    // The partial file must hold the video bytes followed by exactly kTrailer bytes of trailer.
    ASSERT_EQ(on_disk.size(), video.size() + kTrailer);
    EXPECT_EQ(on_disk.compare(0, video.size(), video), 0);
    const std::string parsed = parse_trailer(tmp);
    EXPECT_EQ(json_field(parsed, "rid"), id.hex());
    for (uint32_t i = 0; i < 3; ++i) {
      uint64_t from = uint64_t(i) * kSeg;
      uint64_t n = std::min<uint64_t>(kSeg, video.size() - from);
      // The trailer must hold one done record per segment, carrying that segment's MD5, offset and
      // length.
      EXPECT_NE(parsed.find(done_record(i, md5_hex(video.substr(from, n)), from, n)),
                std::string::npos)
          << parsed;
    }
    for (int i = 0; i < 6; ++i) {
      const std::string other = cache.path() + "/other" + std::to_string(i) + ".flv";
      // After the scan, the manager must know every copied file.
      EXPECT_NE(m.file_at(other), nullptr) << other;
    }
  }
}

TEST(CacheStress, FourVideosByFourThreads) {
  temp_folder cache;
  cache_records records;
  file_manager m;
  m.set_data_vault(&records.vault);
  m.start(cache.path() + "/");
  std::vector<std::string> videos;
  for (int v = 0; v < 4; ++v) {
    // Four videos whose sizes differ by 100 bytes, each made from its own seed (40 to 43), all
    // written through one manager.
    videos.push_back(random_video(30 * kUnit + 100 * v, 40 + v));
    records.add("v" + std::to_string(v) + ".flv", videos.back().size());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int v = 0; v < 4; ++v)
    threads.emplace_back([&, v] {
      std::vector<size_t> units = unit_range(0, unit_count(videos[v].size()));
      std::shuffle(units.begin(), units.end(), std::mt19937(v));
      // Units are written with a default rid, and complete then fills id. That id must equal the
      // MD5 of the whole video.
      if (!write_units(m, "v" + std::to_string(v) + ".flv", rid{}, videos[v], units)) ++failures;
      std::string name = "v" + std::to_string(v) + ".flv";
      rid id;
      m.complete(name, id);
      if (id.hex() != md5_hex(videos[v])) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int v = 0; v < 4; ++v)
    EXPECT_EQ(read_file(cache.path() + "/v" + std::to_string(v) + ".flv"), videos[v]) << v;
}

}  // namespace
}  // namespace core_testing
