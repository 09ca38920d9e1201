// The scheduler with a fake source, an in-memory cache and a fake index client: which runs go
// where, what a unit does, the MD5 checks and the post, and reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/file_manager.h"
#include "cache_fixture.h"
#include "datavault/data_vault.h"
#include "fixture_process.h"
#include "download/http_downloader.h"
#include "log_capture.h"
#include "servers.h"
#include "peers/node_context.h"
#include "platform/clock.h"
#include "download/scheduler.h"
#include "shared/md5.h"
#include "base/stream.h"
#include "base/stru_download_info.h"

namespace {

constexpr uint32_t kUnit = 131072;
constexpr uint32_t kSegment = 2097152;
// Segments of 2 MiB, the last one 1000 bytes short (and so its last unit).
constexpr uint64_t length_of(uint32_t segments) { return uint64_t(segments) * kSegment - 1000; }
constexpr uint64_t kLength = length_of(6);
const char kName[] = "0123456789abcdef0123456789abcdef.flv";

// The cache in memory: one byte vector per name.
class memory_stream : public stream {
 public:
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // offset, length
  std::vector<uint64_t> segments_done;
  int completes = 0;
  bool fail_reads = false;
  bool reads_not_now = false;  // reads answer that the file cannot be read now
  bool refuse_writes = false;
  int reads = 0;

  bool holds_all = false;  // what holds_segment answers

  bool pick_resource(rid&) override { return false; }
  bool has_data(const rid&, uint32_t, uint32_t) override { return false; }
  bool holds_segment(const std::string&, uint64_t, uint8_t*, bool& recorded) override {
    recorded = false;
    return holds_all;
  }
  bool read(std::string& name, const rid&, uint64_t offset, uint8_t* buffer, uint32_t length,
            int32_t& bytes_read) override {
    bytes_read = 0;
    ++reads;
    if (fail_reads) return false;
    if (reads_not_now) {
      bytes_read = stream::kReadNotNow;
      return true;
    }
    auto it = files.find(name);
    if (it == files.end() || offset >= it->second.size()) return true;
    uint64_t n = std::min<uint64_t>(length, it->second.size() - offset);
    std::memcpy(buffer, it->second.data() + offset, n);
    bytes_read = int32_t(n);
    return true;
  }
  outcome write(std::string& name, const rid&, uint64_t offset, const uint8_t* data,
                uint32_t length, uint64_t) override {
    writes.emplace_back(offset, length);
    if (refuse_writes) return outcome::not_stored;
    auto& f = files[name];
    if (f.size() < offset + length) f.resize(offset + length);
    std::memcpy(f.data() + offset, data, length);
    return outcome::stored;
  }
  outcome complete(std::string& name, rid& id) override {
    ++completes;
    if (id.empty()) {
      auto& f = files[name];
      orvo::md5(f.data(), f.size(), id.bytes);
    }
    return outcome::stored;
  }
  void remove(const std::string&) override {}
  outcome segment_done(const std::string&, const rid&, uint64_t offset, uint32_t,
                       const uint8_t[16]) override {
    segments_done.push_back(offset);
    return outcome::stored;
  }
  void forget_segment(const std::string&, const rid&, uint64_t offset) override {
    forgotten.push_back(offset);
  }
  std::vector<uint64_t> forgotten;
  std::string directory() override { return "/nowhere/"; }
  void resource_id(const std::string&, rid&) override {}
  void set_data_vault(DataVault*) override {}
};

// The index server as the scheduler sees it: pending until told otherwise.
class fake_index : public index_client {
 public:
  bool answered = false;
  uint8_t unknown = 0;
  rid id;
  digest_block digests;
  int lookups = 0;
  struct post {
    rid id;
    digest_block digests;
    uint64_t length;
    std::string address;
  };
  std::vector<post> posts;

  uint8_t index_lookup(const std::string& address, rid& out_rid, digest_block& out) override {
    ++lookups;
    last_address = address;
    out_rid = rid{};
    if (!answered) return 0;
    if (!unknown) {
      out = digests;
      out_rid = id;
    }
    return unknown;
  }
  void post_add_resource(const rid& r, const digest_block& d, uint64_t length,
                         const std::string& address) override {
    posts.push_back({r, d, length, address});
  }
  std::string last_address;
};

// An HTTP source that records what it is asked.
class fake_source : public http_downloader {
 public:
  struct run {
    uint64_t offset;
    uint32_t length;
    uint32_t tick;
  };
  std::vector<run> runs;
  bool answer = true;
  int stops = 0;

  bool start(uint32_t low, uint32_t high, uint32_t length, uint32_t tick) override {
    runs.push_back({(uint64_t(high) << 32) | low, length, tick});
    return answer;
  }
  void stop() override { ++stops; }
};

// A peer source that records its one-unit starts.
class fake_peer : public downloader {
 public:
  std::vector<uint64_t> starts;
  void set_source(const std::string&, int64_t) override {}
  void set_sink(recv_handler*) override {}
  bool start(uint32_t low, uint32_t high, uint32_t, uint32_t) override {
    starts.push_back((uint64_t(high) << 32) | low);
    return true;
  }
  void stop() override {}
  void tick(uint32_t) override {}
  bool idle() override { return true; }
  float speed() override { return 0.0f; }
};

uint8_t byte_at(uint64_t p) { return uint8_t((p * 2654435761u) >> 13); }

// The real cache on `folder`, its start-up scan ended.
bool start_cache(file_manager& cache, const std::string& folder, DataVault& store) {
  cache.set_data_vault(&store);
  cache.start(folder + "/");
  for (int i = 0; i < 500 && !cache.scan_finished(); ++i) platform::Sleep(10);
  return cache.scan_finished();
}

struct fixture {
  DataVault own_store{1};
  DataVault& store;
  std::string name;
  node_context node;
  memory_stream files;
  fake_index index;
  scheduler s;
  _STRU_DOWNLOAD_INFO* info = new _STRU_DOWNLOAD_INFO;
  fake_source* source = new fake_source;
  std::vector<uint8_t> video;
  uint32_t tick = 0;

  // `shared`: a records store that another download (and its cache) uses too.
  explicit fixture(uint64_t length = kLength, const std::string& cache_name = kName,
                   DataVault* shared = nullptr)
      : store(shared ? *shared : own_store), name(cache_name), video(length) {
    uint8_t pattern[65521];  // a prime length, so that no two units are alike
    for (uint32_t p = 0; p < sizeof pattern; ++p) pattern[p] = byte_at(p);
    for (uint64_t p = 0; p < length; p += sizeof pattern)
      std::memcpy(video.data() + p, pattern, std::min<uint64_t>(sizeof pattern, length - p));
    node.records = &store;
    info->http_sources.emplace_back(source);
    info = core_testing::register_download(store, name, info);
    s.set_name(name);
    s.set_stream(&files);
    s.set_node(&node);
    s.set_index(&index);
    s.set_url("http://127.0.0.1/v/a/clip.flv?k=1");
    s.plan_segments(length);
  }
  // The download's cache is the real one on `folder`, its start-up scan ended.
  bool use_cache(file_manager& cache, const std::string& folder) {
    if (!start_cache(cache, folder, store)) return false;
    s.set_stream(&cache);
    return true;
  }
  ~fixture() {
    store.getHttpDownloaderList()->delDownLoader(name);
    delete info;
  }

  // The unit at `offset` arrives from an HTTP source with its bytes from `data` (the video unless
  // given).
  bool deliver(uint64_t offset, bool release = false, const uint8_t* data = nullptr) {
    return hand(s, offset, release, data);
  }
  // The same unit from the peer source.
  bool from_peer(uint64_t offset, const uint8_t* data = nullptr) {
    return hand(s.peer_sink(), offset, false, data);
  }
  bool hand(downloader::recv_handler& sink, uint64_t offset, bool release, const uint8_t* data) {
    std::vector<uint8_t> unit(kUnit, 0);
    const uint8_t* from = data ? data : video.data();
    uint64_t n = std::min<uint64_t>(kUnit, video.size() - offset);
    std::memcpy(unit.data(), from + offset, n);
    return sink.on_data(uint32_t(offset), uint32_t(offset >> 32), unit.data(), release, 0);
  }
  // Every unit of the last run the source was given, the last one with release.
  void finish_last_run(const uint8_t* data = nullptr) {
    ASSERT_FALSE(source->runs.empty());
    const auto run = source->runs.back();
    for (uint64_t at = run.offset; at < run.offset + run.length && at < video.size(); at += kUnit)
      deliver(at, at + kUnit >= run.offset + run.length || at + kUnit >= video.size(), data);
  }
  void fetch_segment(uint32_t i, const uint8_t* data = nullptr) {
    for (uint64_t at = uint64_t(i) * kSegment; at < std::min<uint64_t>((i + 1ull) * kSegment,
                                                                        video.size());
         at += kUnit)
      deliver(at, false, data);
  }
  void assign() { s.assign_work(source, tick += 20, 1.0f, scheduler::kHttp); }
  int read(uint64_t offset, std::vector<char>& out, int size, int seek = 0) {
    out.assign(size > 0 ? size_t(size) : 0, 0);
    return s.scheduler_read(uint32_t(offset), uint32_t(offset >> 32), out.data(), size, seek);
  }
  // A read of a segment of a found file answers nothing until its first check is done; this one
  // asks again once the check is over (bounded), as a player does.
  int read_checked(uint64_t offset, std::vector<char>& out, int size, int seek = 0) {
    int n = read(offset, out, size, seek);
    for (int round = 0; n == 0 && s.vouching() && round < 5; ++round) {
      if (!core_testing::eventually([&] { return !s.vouching(); }, 10000)) break;
      n = read(offset, out, size);
    }
    return n;
  }
  uint32_t segments() const { return uint32_t((video.size() + kSegment - 1) / kSegment); }
  digest_block true_digests() const {
    return core_testing::segment_digests(video.data(), video.size());
  }
  // The index server knows the video with these digests; the next lookup tick learns it.
  void known(const digest_block& d) {
    index.answered = true;
    index.unknown = 0;
    index.digests = d;
    index.id.bytes[0] = 0xab;
    s.scheduler_tick(1000 * (++seconds));
  }
  void not_found() {
    index.answered = true;
    index.unknown = 1;
    s.scheduler_tick(1000 * (++seconds));
  }
  uint32_t seconds = 0;
};

TEST(Scheduler, PlanCutsSegmentsAndUnits) {
  fixture f;
  EXPECT_EQ(f.s.segment_count(), 6u);
  EXPECT_EQ(f.s.segment_size(), kSegment);
  EXPECT_EQ(f.info->segment_count, 6u);
  EXPECT_EQ(f.s.segment(5).length, kSegment - 1000);
  EXPECT_EQ(f.s.segment(5).unit_count, 16u);
  EXPECT_EQ(f.s.segment(5).units[15].offset, 5ull * kSegment + 15 * kUnit);
  EXPECT_EQ(f.s.address_without_query(), "http://127.0.0.1/v/a/clip.flv");
}

// From the play position to the end, then from the start; each run from the first undone unit to
// the next done one.
TEST(Scheduler, RunsGoFromThePlaySegmentOnThenWrapToTheStart) {
  fixture f;
  std::vector<char> buffer;
  EXPECT_EQ(f.read(3ull * kSegment + 5, buffer, 100), 0);
  EXPECT_EQ(f.s.play_position(), 3ull * kSegment + 5);

  std::vector<uint64_t> order;
  for (int round = 0; round < 6; ++round) {
    f.assign();
    ASSERT_EQ(f.source->runs.size(), size_t(round + 1));
    const auto run = f.source->runs.back();
    order.push_back(run.offset / kSegment);
    EXPECT_EQ(run.offset % kSegment, 0u);
    EXPECT_EQ(run.length, kSegment);
    f.assign();  // taken: nothing more until it is released
    EXPECT_EQ(f.source->runs.size(), size_t(round + 1));
    f.finish_last_run();
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 4, 5, 0, 1, 2}));
  EXPECT_TRUE(f.s.all_segments_done());
  f.assign();
  EXPECT_EQ(f.source->runs.size(), 6u);
}

TEST(Scheduler, ARunEndsAtTheNextDoneUnit) {
  fixture f;
  f.deliver(5 * kUnit);
  f.deliver(9 * kUnit);
  std::vector<char> buffer;
  EXPECT_EQ(f.read(2 * kUnit + 7, buffer, 10), 0);
  f.assign();
  ASSERT_EQ(f.source->runs.size(), 1u);
  EXPECT_EQ(f.source->runs[0].offset, 2 * kUnit);
  EXPECT_EQ(f.source->runs[0].length, 3 * kUnit);
  f.finish_last_run();
  f.assign();  // the play unit is done now; the first undone unit after it is 6
  ASSERT_EQ(f.source->runs.size(), 2u);
  EXPECT_EQ(f.source->runs[1].offset, 6 * kUnit);
  EXPECT_EQ(f.source->runs[1].length, 3 * kUnit);
}

TEST(Scheduler, ARefusedStartMarksNothing) {
  fixture f;
  f.source->answer = false;
  f.assign();
  ASSERT_EQ(f.source->runs.size(), 1u);
  EXPECT_EQ(f.s.segment(0).taken.load(), 0);
  for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(f.s.segment(0).units[k].assigned.load(), 0) << k;
  f.source->answer = true;
  f.assign();  // offered again on the next tick
  ASSERT_EQ(f.source->runs.size(), 2u);
  EXPECT_EQ(f.s.segment(0).taken.load(), 1);
  EXPECT_EQ(f.s.segment(0).units[15].assigned.load(), 1);
  EXPECT_EQ(f.s.segment(0).units[15].tick.load(), f.tick);
}

// A read with the seek flag that finds nothing: the next assignment stops the running run, clears
// the old current segment (done units too) and starts at the unit of the new offset.
TEST(Scheduler, ASeekRestartsTheHttpSourceAtTheNewOffset) {
  fixture f(length_of(12));
  f.assign();
  ASSERT_EQ(f.source->runs.size(), 1u);
  f.deliver(0);
  f.deliver(kUnit);
  EXPECT_EQ(f.s.segment(0).done_count.load(), 2u);

  std::vector<char> buffer;
  const uint64_t target = 17ull * 1048576 + 1000;
  EXPECT_EQ(f.read(target, buffer, 32768, 1), 0);
  EXPECT_EQ(f.source->stops, 0);
  f.assign();
  EXPECT_EQ(f.source->stops, 1);
  block& old = f.s.segment(0);
  EXPECT_EQ(old.taken.load(), 0);
  EXPECT_EQ(old.done_count.load(), 0u);
  for (uint32_t k = 0; k < old.unit_count; ++k) {
    EXPECT_EQ(old.units[k].done.load(), 0) << k;
    EXPECT_EQ(old.units[k].assigned.load(), 0) << k;
  }
  ASSERT_EQ(f.source->runs.size(), 2u);
  EXPECT_EQ(f.source->runs[1].offset, 17ull * 1048576);
  EXPECT_EQ(f.source->runs[1].length, 8 * kUnit);  // to the end of segment 8
  // The mark is spent: the next seekless read and assignment stop nothing.
  f.finish_last_run();
  f.assign();
  EXPECT_EQ(f.source->stops, 1);
  // A seek read that finds its bytes sets no mark.
  EXPECT_GT(f.read(target, buffer, 100, 1), 0);
  f.finish_last_run();
  f.assign();
  EXPECT_EQ(f.source->stops, 1);
}

// Never right behind a unit in flight; behind a stored one it may start (a hole between stored units
// is the peer's to fill).
TEST(Scheduler, ThePeerNeverGetsAUnitRightBehindOneInFlight) {
  const struct {
    const char* before;  // the state of the unit before the play unit
    bool expect_start;
  } cases[] = {{"free", true}, {"assigned", false}, {"done", true}, {"assigned and done", true}};
  for (const auto& c : cases) {
    fixture f;
    fake_peer peer;
    std::vector<char> buffer;
    const uint64_t play = 2ull * kSegment + 3 * kUnit;
    EXPECT_EQ(f.read(play, buffer, 10), 0);
    block& b = f.s.segment(2);
    const std::string before = c.before;
    if (before.find("assigned") == 0) b.units[2].assigned = 1;
    if (before.find("done") != std::string::npos) f.deliver(2ull * kSegment + 2 * kUnit);
    f.s.assign_work(&peer, 40, 1.0f, scheduler::kPeer);
    if (c.expect_start) {
      ASSERT_EQ(peer.starts.size(), 1u) << c.before;
      EXPECT_EQ(peer.starts[0], play);
      EXPECT_EQ(b.units[3].assigned.load(), 1);
      EXPECT_EQ(b.units[3].tick.load(), 40u);
    } else {
      EXPECT_TRUE(peer.starts.empty()) << c.before;
      EXPECT_EQ(b.units[3].assigned.load(), 0) << c.before;
    }
  }
}

// A failed run hands its segment back but what it stored stays; the next run starts after it.
TEST(Scheduler, AFailedRunFreesItsSegmentAndKeepsItsStoredUnits) {
  fixture f;
  f.assign();
  for (uint32_t k = 0; k < 3; ++k) f.deliver(uint64_t(k) * kUnit);
  f.s.reset_segment(0, 0, 0);
  block& b = f.s.segment(0);
  EXPECT_EQ(b.taken.load(), 0);
  EXPECT_EQ(b.done_count.load(), 3u);
  for (uint32_t k = 0; k < 16; ++k) {
    EXPECT_EQ(b.units[k].done.load(), k < 3 ? 1 : 0) << k;
    EXPECT_EQ(b.units[k].assigned.load(), k < 3 ? 1 : 0) << k;
  }
  f.assign();
  ASSERT_EQ(f.source->runs.size(), 2u);
  EXPECT_EQ(f.source->runs[1].offset, 3ull * kUnit);
  EXPECT_EQ(f.source->runs[1].length, 13 * kUnit);
}

// Units of the play segment behind the play position wait for every open unit ahead of it, then
// come after the segments before it.
TEST(Scheduler, AHoleBehindThePlayPositionComesAfterEverythingAheadOfIt) {
  for (int mode : {scheduler::kHttp, scheduler::kPeer}) {
    SCOPED_TRACE(mode == scheduler::kHttp ? "http" : "peer");
    fixture f;
    fake_peer peer;
    std::vector<char> buffer;
    const uint64_t play = 2ull * kSegment + 10 * kUnit;
    f.read(play, buffer, 10);
    ASSERT_EQ(f.s.play_position(), play);
    for (uint32_t k = 5; k < 16; ++k) f.deliver(2ull * kSegment + k * kUnit);
    // The first byte of the next work the source is given, and (HTTP) its length.
    const uint64_t kNothing = ~uint64_t(0);
    auto next = [&](uint64_t& length) -> uint64_t {
      length = 0;
      if (mode == scheduler::kHttp) {
        const size_t before = f.source->runs.size();
        f.assign();
        if (f.source->runs.size() == before) return kNothing;
        length = f.source->runs.back().length;
        return f.source->runs.back().offset;
      }
      const size_t before = peer.starts.size();
      f.s.assign_work(&peer, f.tick += 20, 1.0f, mode);
      if (peer.starts.size() == before) return kNothing;
      return peer.starts.back();
    };
    uint64_t length = 0;
    EXPECT_EQ(next(length), 3ull * kSegment);
    for (uint32_t i : {3, 4, 5}) f.fetch_segment(i);
    EXPECT_EQ(next(length), 0u);
    for (uint32_t i : {0, 1}) f.fetch_segment(i);
    EXPECT_EQ(next(length), 2ull * kSegment);
    if (mode == scheduler::kHttp) {
      EXPECT_EQ(length, 5 * kUnit);
    }
  }
}

// A seek into the middle of a segment: the seek point to the segment's end, every segment after
// it, and only then, from the start, what lies behind, the seek segment's head last; the video
// ends whole.
TEST(Scheduler, AfterAMidSegmentSeekWhatLiesAheadComesBeforeWhatLiesBehind) {
  const uint64_t length = length_of(8);
  fixture f(length);
  f.assign();  // the play from the start
  f.deliver(0);
  f.deliver(kUnit);
  std::vector<char> buffer;
  const uint64_t seek = 12000001;  // unit 11 of segment 5
  EXPECT_EQ(f.read(seek, buffer, 32768, 1), 0);
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // first byte, end
  for (int round = 0; round < 20 && !f.s.all_segments_done(); ++round) {
    const size_t before = f.source->runs.size();
    f.assign();
    if (f.source->runs.size() == before) break;
    const auto run = f.source->runs.back();
    runs.emplace_back(run.offset, std::min<uint64_t>(run.offset + run.length, length));
    f.finish_last_run();
  }
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {11927552, 12582912},  // the seek point's unit to the segment's end
      {12582912, 14680064},  // segment 6
      {14680064, length},    // segment 7
      {0, 2097152},          // segment 0, its units cleared by the seek
      {2097152, 4194304},
      {4194304, 6291456},
      {6291456, 8388608},
      {8388608, 10485760},
      {10485760, 11927552},  // segment 5 before the seek point
  };
  EXPECT_EQ(runs, expected);
  EXPECT_TRUE(f.s.all_segments_done());
  EXPECT_TRUE(f.files.files[f.name] == f.video);
}

// The peer passes over a segment an HTTP source holds, and ends the call at the first open one
// even when it can assign nothing there.
TEST(Scheduler, ThePeerSkipsTakenSegmentsAndStopsAtTheFirstOpenOne) {
  fixture f;
  fake_peer peer;
  f.assign();  // HTTP takes segment 0
  f.s.assign_work(&peer, 40, 1.0f, scheduler::kPeer);
  ASSERT_EQ(peer.starts.size(), 1u);
  EXPECT_EQ(peer.starts[0], uint64_t(kSegment));
  f.s.assign_work(&peer, 60, 1.0f, scheduler::kPeer);  // unit 0 of segment 1 is assigned
  EXPECT_EQ(peer.starts.size(), 1u);
}

TEST(Scheduler, AUnitIsWrittenReleasedAndCountedAndTheLastOneChecksItsSegment) {
  fixture f;
  f.assign();
  EXPECT_EQ(f.s.segment(0).taken.load(), 1);
  f.deliver(0, true);  // release ends the run's hold on the segment
  EXPECT_EQ(f.s.segment(0).taken.load(), 0);
  ASSERT_EQ(f.files.writes.size(), 1u);
  EXPECT_EQ(f.files.writes[0], std::make_pair(uint64_t(0), kUnit));

  const uint64_t last = kLength - (kLength % kUnit);
  f.deliver(last);
  EXPECT_EQ(f.files.writes.back(), std::make_pair(last, uint32_t(kLength - last)));

  // Not a unit offset, or past the end: dropped before anything is touched.
  size_t writes = f.files.writes.size();
  std::vector<uint8_t> unit(kUnit, 1);
  EXPECT_FALSE(f.s.on_data(5, 0, unit.data(), false, 0));
  EXPECT_FALSE(f.s.on_data(uint32_t(kLength + kUnit), 0, unit.data(), false, 0));
  EXPECT_EQ(f.files.writes.size(), writes);

  // The unit that completes segment 1 checks it; pending an answer, it counts as done.
  EXPECT_TRUE(f.files.segments_done.empty());
  f.fetch_segment(1);
  EXPECT_EQ(f.files.segments_done, (std::vector<uint64_t>{kSegment}));
  EXPECT_EQ(f.s.done_bitmap(), 2u);
  EXPECT_EQ(f.s.segment(1).taken.load(), 0);
}

TEST(Scheduler, TheAnswerTellsWhetherThePlayUnitIsComing) {
  fixture f;
  std::vector<char> buffer;
  EXPECT_EQ(f.read(5 * kUnit, buffer, 10), 0);
  f.node.tick = 10000;
  EXPECT_FALSE(f.deliver(0));  // play unit neither done nor assigned
  f.s.segment(0).units[5].tick = 4001;
  EXPECT_TRUE(f.deliver(kUnit));  // assigned 5999 ms ago
  f.s.segment(0).units[5].tick = 4000;
  EXPECT_FALSE(f.deliver(2 * kUnit));  // 6000 ms ago
  EXPECT_TRUE(f.deliver(5 * kUnit));   // done
}

TEST(Scheduler, ACheckedSegmentIsDoneAndAFailingOneIsFetchedTwiceMoreThenLeft) {
  fixture f;
  digest_block d = f.true_digests();
  std::memset(d.digests[1], 0x55, 16);  // the index server's digest of segment 1 is wrong
  f.known(d);
  EXPECT_TRUE(f.s.has_rid());

  f.fetch_segment(0);
  EXPECT_EQ(f.s.done_bitmap(), 1u);
  EXPECT_EQ(f.files.segments_done, (std::vector<uint64_t>{0}));

  for (int attempt = 1; attempt <= 3; ++attempt) {
    f.assign();
    ASSERT_EQ(f.source->runs.size(), size_t(attempt)) << attempt;
    EXPECT_EQ(f.source->runs.back().offset, uint64_t(kSegment));
    f.finish_last_run();
    EXPECT_EQ(f.s.done_bitmap(), 1u);
    EXPECT_EQ(f.s.segment(1).done_count.load(), attempt < 3 ? 0u : 16u) << attempt;
  }
  // Left with every unit done: no source gets it again, the segments after it are fetched (it
  // holds up none of them), and its bytes are served.
  for (uint32_t i = 2; i < f.segments(); ++i) {
    f.assign();
    ASSERT_EQ(f.source->runs.size(), size_t(i + 2)) << i;
    EXPECT_EQ(f.source->runs.back().offset, uint64_t(i) * kSegment);
    f.finish_last_run();
  }
  f.assign();
  EXPECT_EQ(f.source->runs.size(), size_t(f.segments() + 1));
  EXPECT_FALSE(f.s.all_segments_done());
  std::vector<char> buffer;
  ASSERT_EQ(f.read(kSegment + 10, buffer, 100), 100);
  EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + kSegment + 10, 100), 0);
  EXPECT_EQ(f.files.segments_done.size(), f.segments() - 1);
}

// While the lookup is pending, finished segments are accepted and their digests kept; "not found"
// then posts every segment's digest, once the video is complete.
TEST(Scheduler, NotFoundAfterAPendingLookupPostsTheKeptDigests) {
  fixture f;
  for (uint32_t t = 1000; t <= 3000; t += 1000) f.s.scheduler_tick(t);
  EXPECT_EQ(f.index.lookups, 3);
  EXPECT_EQ(f.index.last_address, "http://127.0.0.1/v/a/clip.flv");
  for (uint32_t i = 0; i < 5; ++i) f.fetch_segment(i);
  EXPECT_EQ(f.s.done_bitmap(), 0x1fu);
  f.seconds = 3;
  f.not_found();
  EXPECT_EQ(f.s.unknown(), 1);
  int lookups = f.index.lookups;
  f.s.scheduler_tick(5000);
  EXPECT_EQ(f.index.lookups, lookups);  // no more asking once unknown
  EXPECT_TRUE(f.index.posts.empty());
  f.fetch_segment(5);
  f.s.scheduler_tick(5020);
  EXPECT_EQ(f.files.completes, 1);
  ASSERT_EQ(f.index.posts.size(), 1u);
  const auto& post = f.index.posts[0];
  const digest_block want = f.true_digests();
  EXPECT_EQ(post.digests.count, 6);
  EXPECT_EQ(std::memcmp(post.digests.digests, want.digests, 6 * 16), 0);
  EXPECT_EQ(post.length, kLength);
  EXPECT_EQ(post.address, "http://127.0.0.1/v/a/clip.flv");
  uint8_t whole[16];
  orvo::md5(f.video.data(), f.video.size(), whole);
  EXPECT_EQ(std::memcmp(post.id.bytes, whole, 16), 0);
  f.s.scheduler_tick(6000);
  EXPECT_EQ(f.index.posts.size(), 1u);
  EXPECT_TRUE(f.s.finished());
}

// The index server is asked at the job's first pass, then once a second until it answers: a
// short download learns its rid before it completes.
TEST(Scheduler, TheFirstPassAsksTheIndexServerThenEverySecond) {
  fixture f;
  const struct {
    uint32_t tick;
    int lookups;
  } ticks[] = {{20, 1}, {40, 1}, {980, 1}, {1000, 2}, {1020, 2}, {2000, 3}};
  for (const auto& t : ticks) {
    f.s.scheduler_tick(t.tick);
    EXPECT_EQ(f.index.lookups, t.lookups) << "tick " << t.tick;
  }
  f.index.answered = true;
  f.index.id.bytes[0] = 0xab;
  f.index.digests = f.true_digests();
  f.s.scheduler_tick(3000);
  EXPECT_TRUE(f.s.has_rid());
  f.s.scheduler_tick(4000);
  EXPECT_EQ(f.index.lookups, 4);  // known: no more asking
}

TEST(Scheduler, AVideoCompleteBeforeTheAnswerIsStillPostedOnce) {
  fixture f;
  for (uint32_t i = 0; i < 6; ++i) f.fetch_segment(i);
  f.s.scheduler_tick(1000);
  EXPECT_EQ(f.files.completes, 1);
  EXPECT_TRUE(f.s.finished());
  EXPECT_TRUE(f.index.posts.empty());
  f.s.scheduler_tick(2000);  // still pending: still asking
  EXPECT_EQ(f.index.lookups, 2);
  f.seconds = 2;
  f.not_found();
  ASSERT_EQ(f.index.posts.size(), 1u);
  uint8_t whole[16];
  orvo::md5(f.video.data(), f.video.size(), whole);
  EXPECT_EQ(std::memcmp(f.index.posts[0].id.bytes, whole, 16), 0);
  EXPECT_EQ(f.index.posts[0].digests.count, 6);
  const digest_block want = f.true_digests();
  EXPECT_EQ(std::memcmp(f.index.posts[0].digests.digests, want.digests, 6 * 16), 0);
  for (uint32_t t = 4000; t <= 6000; t += 1000) f.s.scheduler_tick(t);
  EXPECT_EQ(f.index.posts.size(), 1u);
  EXPECT_EQ(f.files.completes, 1);
}

// A list that arrives late is checked against the segments done on trust: before completion a
// mismatch is a failed check (fetched again), after completion it is only logged.
TEST(Scheduler, ALateListThatContradictsADoneSegment) {
  {
    fixture f;
    f.fetch_segment(0);
    f.fetch_segment(1);
    EXPECT_EQ(f.s.done_bitmap(), 3u);
    digest_block d = f.true_digests();
    std::memset(d.digests[1], 0, 16);
    f.known(d);
    EXPECT_EQ(f.s.done_bitmap(), 1u);
    EXPECT_EQ(f.s.segment(1).done_count.load(), 0u);  // fetched again
    f.assign();
    ASSERT_FALSE(f.source->runs.empty());
    EXPECT_EQ(f.source->runs[0].offset, uint64_t(kSegment));
  }
  {
    fixture f;
    core_testing::log_capture log;
    for (uint32_t i = 0; i < 6; ++i) f.fetch_segment(i);
    f.s.scheduler_tick(1000);
    EXPECT_TRUE(f.s.finished());
    digest_block d = f.true_digests();
    std::memset(d.digests[4], 0, 16);
    f.seconds = 1;
    f.known(d);
    EXPECT_EQ(f.s.done_bitmap(), 0x3fu);
    EXPECT_TRUE(log.contains("segment 4 does not match"));
    EXPECT_TRUE(f.index.posts.empty());
  }
}

TEST(Scheduler, ReadsServeDoneUnitsAndRefuseWhatIsNotThere) {
  fixture f;
  f.deliver(0);
  std::vector<char> buffer;
  // A done unit gives bytes up to its end.
  ASSERT_EQ(f.read(100, buffer, 200000), int(kUnit - 100));
  EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + 100, kUnit - 100), 0);
  // Outside the video, or no room: 0, and the play position stays.
  const uint64_t play = f.s.play_position();
  EXPECT_EQ(f.read(kLength, buffer, 100), 0);
  EXPECT_EQ(f.read(kLength + 5000000000ull, buffer, 100), 0);
  EXPECT_EQ(f.read(0, buffer, 0), 0);
  EXPECT_EQ(f.read(0, buffer, -5), 0);
  EXPECT_EQ(f.s.play_position(), play);
  // The last unit is short.
  const uint64_t last = kLength - (kLength % kUnit);
  f.deliver(last);
  EXPECT_EQ(f.read(last, buffer, 200000), int(kLength - last));
}

// With the index server's digests, a reader gets a peer's unit only once its segment matched; the
// origin's units, and a peer's without digests to check against, at once.
TEST(Scheduler, APeersUnitIsReadOnlyOnceItsSegmentPassedItsCheck) {
  const struct {
    const char* name;
    int index;  // 0 pending, 1 known with digests, 2 not found
    bool at_once;
  } cases[] = {{"digests", 1, false}, {"not found", 2, true}, {"pending", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    if (c.index == 1) f.known(f.true_digests());
    if (c.index == 2) f.not_found();
    std::vector<char> buffer;
    for (uint32_t k = 0; k < 15; ++k) f.from_peer(uint64_t(k) * kUnit);
    EXPECT_EQ(f.s.segment(0).done_count.load(), 15u);
    EXPECT_EQ(f.read(100, buffer, 100) == 100, c.at_once);
    EXPECT_EQ(f.read(14 * kUnit, buffer, 100) == 100, c.at_once);
    // The origin's unit of the same segment is served as soon as it is stored.
    f.deliver(15 * kUnit);
    if (c.index != 1) continue;
    f.deliver(kSegment);
    ASSERT_EQ(f.read(kSegment + 7, buffer, 100), 100);
    EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + kSegment + 7, 100), 0);
    EXPECT_EQ(f.s.done_bitmap(), 1u);
    ASSERT_EQ(f.read(100, buffer, 100), 100);
    EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + 100, 100), 0);
  }
}

// A peer's wrong unit fails its segment's check: a reader waiting there never sees it, and gets
// the right bytes once the segment is fetched again.
TEST(Scheduler, AReaderNeverGetsAPeersWrongUnit) {
  fixture f;
  f.known(f.true_digests());
  std::vector<uint8_t> lie(f.video);
  lie[3 * kUnit + 500] ^= 0xff;
  lie[kSegment + 500] ^= 0xff;
  std::vector<char> buffer;
  for (uint32_t k = 0; k < 16; ++k) {
    f.from_peer(uint64_t(k) * kUnit, lie.data());
    EXPECT_EQ(f.read(3 * kUnit + 400, buffer, 200), 0) << k;
  }
  EXPECT_EQ(f.s.done_bitmap(), 0u);
  EXPECT_EQ(f.s.segment(0).done_count.load(), 0u);  // starts over
  EXPECT_EQ(f.s.play_position(), 3 * kUnit + 400);
  for (uint32_t k = 0; k < 16; ++k) f.from_peer(uint64_t(k) * kUnit);
  EXPECT_EQ(f.s.done_bitmap(), 1u);
  ASSERT_EQ(f.read(3 * kUnit + 400, buffer, 200), 200);
  EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + 3 * kUnit + 400, 200), 0);

  // A peer that lies every time: after the last refetch the segment starts over for the origin
  // alone, and a reader waits for it rather than get the lie.
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (uint32_t k = 0; k < 16; ++k) {
      f.from_peer(kSegment + uint64_t(k) * kUnit, lie.data());
      EXPECT_EQ(f.read(kSegment + 400, buffer, 200), 0) << attempt << " " << k;
    }
  }
  EXPECT_EQ(f.s.segment(1).done_count.load(), 0u);
  EXPECT_EQ(f.s.segment(1).origin_only.load(), 1);
  EXPECT_EQ(f.files.forgotten, (std::vector<uint64_t>{0, kSegment, kSegment, kSegment}));
  f.assign();
  ASSERT_EQ(f.source->runs.size(), 1u);
  EXPECT_EQ(f.source->runs[0].offset, uint64_t(kSegment));
  f.finish_last_run();
  EXPECT_EQ(f.s.done_bitmap(), 3u);
  ASSERT_EQ(f.read(kSegment + 400, buffer, 200), 200);
  EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + kSegment + 400, 200), 0);
}

// A segment done on trust while the index server's answer was pending, then contradicted by the
// digests: its cache file forgets it (bitmap and trailer record), so the next HTTP assignment
// fetches it again instead of taking the file's word for it, and a reader never gets its bytes.
TEST(Scheduler, ASegmentThatFailsALateCheckIsForgottenByItsCacheFile) {
  fixture f;
  orvo_testing::temp_folder folder;
  file_manager cache;
  ASSERT_TRUE(f.use_cache(cache, folder.path()));
  const std::string trailer = folder.path() + "/" + kName + ".core.tmp";
  auto recorded = [&](uint32_t i) {
    const std::string bytes = core_testing::read_file(trailer);
    const size_t at = size_t(kLength) + 40 + 29 * i;
    return bytes.size() > at && bytes[at] == 1;
  };

  std::vector<uint8_t> lie(f.video);
  lie[kSegment + 700] ^= 0xff;
  f.fetch_segment(0);
  for (uint32_t k = 0; k < 16; ++k) f.from_peer(kSegment + uint64_t(k) * kUnit, lie.data());
  EXPECT_EQ(f.s.done_bitmap(), 3u);
  EXPECT_TRUE(recorded(1));

  f.known(f.true_digests());
  f.deliver(2ull * kSegment);  // a write under the learnt rid: the cache knows the file by it now
  EXPECT_EQ(f.s.done_bitmap(), 1u);
  EXPECT_TRUE(recorded(0));
  EXPECT_FALSE(recorded(1));
  EXPECT_TRUE(cache.has_data(f.s.resource(), 0, 0));
  EXPECT_FALSE(cache.has_data(f.s.resource(), kSegment, 0));
  std::vector<char> buffer;
  EXPECT_EQ(f.read(kSegment + 600, buffer, 200), 0);

  f.assign();
  ASSERT_EQ(f.source->runs.size(), 1u);
  EXPECT_EQ(f.source->runs[0].offset, uint64_t(kSegment));
  EXPECT_EQ(f.s.done_bitmap(), 1u);
  f.finish_last_run();
  EXPECT_EQ(f.s.done_bitmap(), 3u);
  ASSERT_EQ(f.read(kSegment + 600, buffer, 200), 200);
  EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + kSegment + 600, 200), 0);
  EXPECT_TRUE(recorded(1));
}

// One video under two addresses: two cache files of one rid. Each download is answered from its
// own file only: the second one's segment is not done because the first holds it, and its reader
// gets the video's bytes, never the hole of its own file; a peer's request is served from the file
// that holds what it asks.
TEST(Scheduler, TwoAddressesOfOneVideoAreEachAnsweredFromTheirOwnFile) {
  orvo_testing::temp_folder folder;
  fixture a;
  fixture b(kLength, "fedcba9876543210fedcba9876543210.flv", &a.store);
  file_manager cache;
  ASSERT_TRUE(a.use_cache(cache, folder.path()));
  b.s.set_stream(&cache);

  a.known(a.true_digests());
  a.assign();
  a.finish_last_run();
  ASSERT_EQ(a.s.done_bitmap() & 1, 1u);
  // The second download writes (and reaches the disk) before it knows the rid, then learns it.
  b.fetch_segment(1);
  b.deliver(2ull * kSegment);
  ASSERT_TRUE(std::filesystem::exists(folder.path() + "/" + b.name + ".core.tmp"));
  b.known(b.true_digests());
  ASSERT_EQ(b.s.resource().hex(), a.s.resource().hex());
  std::vector<char> buffer;
  ASSERT_EQ(a.read(100, buffer, 200), 200);
  EXPECT_EQ(std::memcmp(buffer.data(), a.video.data() + 100, 200), 0);

  b.assign();
  EXPECT_EQ(b.s.done_bitmap() & 1, 0u);
  ASSERT_EQ(b.source->runs.size(), 1u);
  EXPECT_EQ(b.source->runs[0].offset, 0u);
  EXPECT_EQ(b.read(100, buffer, 200), 0);
  b.finish_last_run();
  EXPECT_EQ(b.s.done_bitmap() & 3, 3u);
  ASSERT_EQ(b.read(100, buffer, 200), 200);
  EXPECT_EQ(std::memcmp(buffer.data(), b.video.data() + 100, 200), 0);

  EXPECT_TRUE(cache.has_data(a.s.resource(), 0, 0));
  std::string peer;
  std::vector<uint8_t> piece(1024);
  int32_t got = 0;
  ASSERT_TRUE(cache.read(peer, a.s.resource(), kSegment, piece.data(), 1024, got));
  ASSERT_EQ(got, 1024);
  EXPECT_EQ(std::memcmp(piece.data(), a.video.data() + kSegment, 1024), 0);
}

// The cache file deleted under the download (the partial file, the whole folder, or the finished
// file while a reader is still at it): the reader never gets a byte the file does not hold, what
// the download counted is fetched again into a new file, and the video is finished anew.
TEST(Scheduler, ACacheFileDeletedUnderTheDownloadIsFetchedAgain) {
  enum gone { partial, folder_gone, finished };
  const struct {
    const char* what;
    gone which;
  } rows[] = {{"the partial file", partial},
              {"the cache folder", folder_gone},
              {"the finished file", finished}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fixture f;
    orvo_testing::temp_folder folder;
    file_manager cache;
    ASSERT_TRUE(f.use_cache(cache, folder.path()));
    f.known(f.true_digests());
    const std::string finished_path = folder.path() + "/" + kName;
    auto fetch_all = [&] {
      for (uint32_t i = 0; i < f.segments(); ++i) f.fetch_segment(i);
      f.s.finish_if_done();
    };
    if (r.which == finished) {
      fetch_all();
      ASSERT_TRUE(f.s.finished());
      ASSERT_EQ(core_testing::read_file(finished_path).size(), f.video.size());
      std::filesystem::remove(finished_path);
    } else {
      f.fetch_segment(0);
      f.fetch_segment(1);
      ASSERT_EQ(f.s.done_bitmap(), 3u);
      if (r.which == partial)
        std::filesystem::remove(finished_path + ".core.tmp");
      else
        std::filesystem::remove_all(folder.path());
    }
    std::vector<char> buffer;
    EXPECT_EQ(f.read(kSegment + 100, buffer, 200), 0);
    EXPECT_EQ(f.s.done_bitmap(), 0u);
    EXPECT_FALSE(f.s.finished());
    EXPECT_EQ(f.s.segment(0).done_count.load(), 0u);
    f.assign();
    ASSERT_FALSE(f.source->runs.empty());
    EXPECT_EQ(f.source->runs.back().offset, uint64_t(kSegment));
    fetch_all();
    EXPECT_TRUE(f.s.finished());
    for (uint64_t at : {uint64_t(100), uint64_t(kSegment) + 100, kLength - 300}) {
      ASSERT_EQ(f.read(at, buffer, 200), 200) << at;
      EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + at, 200), 0) << at;
    }
    const std::string whole(f.video.begin(), f.video.end());
    EXPECT_TRUE(core_testing::read_file(finished_path) == whole);
  }
}

// The names of the files in `folder`.
std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  return out;
}

// `folder` holds the video of `f`, whole, under its name, and nothing else.
void expect_the_video_alone(const fixture& f, const std::string& folder) {
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{kName});
  const std::string whole(f.video.begin(), f.video.end());
  EXPECT_TRUE(core_testing::read_file(folder + "/" + kName) == whole);
}

// A read of the download's own file that cannot be made now (no descriptor left) is no lost file:
// nothing is forgotten or fetched again, the player gets the bytes when it asks again, and the
// video finishes in its one file.
TEST(Scheduler, AReadWithNoDescriptorLeftKeepsTheFileAndFetchesNothingAgain) {
  fixture f;
  orvo_testing::temp_folder folder;
  file_manager cache;
  ASSERT_TRUE(f.use_cache(cache, folder.path()));
  f.known(f.true_digests());
  f.fetch_segment(0);
  f.fetch_segment(1);
  ASSERT_EQ(f.s.done_bitmap(), 3u);
  const std::shared_ptr<file> own = cache.download_file(kName);
  ASSERT_NE(own, nullptr);
  std::vector<char> buffer;
  {
    core_testing::no_descriptor_left none;
    ASSERT_TRUE(none.exhausted());
    EXPECT_EQ(f.read(kSegment + 100, buffer, 200), 0);
  }
  EXPECT_EQ(f.s.done_bitmap(), 3u);
  EXPECT_EQ(f.s.segment(1).done_count.load(), f.s.segment(1).unit_count);
  EXPECT_EQ(cache.download_file(kName).get(), own.get());
  ASSERT_EQ(f.read(kSegment + 100, buffer, 200), 200);
  EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + kSegment + 100, 200), 0);
  f.assign();
  ASSERT_EQ(f.source->runs.size(), 1u);
  EXPECT_EQ(f.source->runs[0].offset, 2ull * kSegment);
  for (uint32_t i = 2; i < f.segments(); ++i) f.fetch_segment(i);
  f.s.finish_if_done();
  EXPECT_TRUE(f.s.finished());
  expect_the_video_alone(f, folder.path());
}

// A read of the download's own file that fails for good (a bad place on the disk) does not wait
// for it for good: a partial file's segment is fetched again and written over the bad place, a
// finished file (which cannot take it) is fetched again whole, also when a peer's read found the
// bad place first; the player then reads the right bytes and the video finishes in its one file.
TEST(Scheduler, AReadThatFailsForGoodFetchesWhatItCannotReadAgain) {
  enum kind { partial, finished, found_by_a_peer };
  const struct {
    const char* what;
    kind is;
  } rows[] = {{"partial file", partial},
              {"finished file", finished},
              {"finished file, a peer's read first", found_by_a_peer}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fixture f;
    orvo_testing::temp_folder folder;
    file_manager cache;
    ASSERT_TRUE(f.use_cache(cache, folder.path()));
    f.known(f.true_digests());
    const uint32_t fetched = r.is == partial ? 2 : f.segments();
    for (uint32_t i = 0; i < fetched; ++i) f.fetch_segment(i);
    f.s.finish_if_done();
    ASSERT_EQ(f.s.finished(), r.is != partial);
    const uint64_t bad = kSegment + 3 * kUnit + 100;
    core_testing::bad_disk disk(bad, bad + 10);
    if (r.is == found_by_a_peer) {
      std::string no_name;
      std::vector<uint8_t> piece(1000);
      int32_t got = 0;
      EXPECT_FALSE(cache.read(no_name, f.s.resource(), bad, piece.data(), 1000, got));
    }
    std::vector<char> buffer;
    EXPECT_EQ(f.read(bad, buffer, 200), 0);
    EXPECT_EQ(disk.failures(), 1);
    // A finished file is gone whole; a partial file, or one found gone by a peer, lacks the
    // segment first.
    EXPECT_EQ(f.s.done_bitmap() & 3, r.is == finished ? 0u : 1u);
    EXPECT_FALSE(f.s.finished());
    // The play position's unit comes first; what the partial file still holds is not asked for.
    const size_t runs_before = f.source->runs.size();
    for (int round = 0; round < 40 && !f.s.finished(); ++round) {
      if (f.s.all_segments_done()) {
        f.node.tick += 2 * scheduler::kRetryMs;
        f.s.finish_if_done();
        continue;
      }
      f.assign();
      ASSERT_GT(f.source->runs.size(), runs_before);
      f.finish_last_run();
    }
    ASSERT_TRUE(f.s.finished());
    ASSERT_GT(f.source->runs.size(), runs_before);
    EXPECT_EQ(f.source->runs[runs_before].offset, kSegment + 3ull * kUnit);
    if (r.is == partial) {
      for (size_t k = runs_before; k < f.source->runs.size(); ++k)
        EXPECT_GE(f.source->runs[k].offset, uint64_t(kSegment));
    }
    EXPECT_TRUE(disk.healed());
    ASSERT_EQ(f.read(bad, buffer, 200), 200);
    EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + bad, 200), 0);
    EXPECT_EQ(disk.failures(), 1);
    expect_the_video_alone(f, folder.path());
  }
}

// A place of the partial file that still fails to be read after its segment was fetched again
// over it: the origin is asked for that segment twice at the most, the unit's next copy is kept in
// memory and played from there, and the file, which the disk cannot hold whole, is not finished.
TEST(Scheduler, APlaceThatFailsAgainAfterItsRefetchIsFetchedABoundedNumberOfTimes) {
  fixture f;
  orvo_testing::temp_folder folder;
  file_manager cache;
  ASSERT_TRUE(f.use_cache(cache, folder.path()));
  f.known(f.true_digests());
  for (uint32_t i = 0; i < 2; ++i) f.fetch_segment(i);
  ASSERT_EQ(f.s.done_bitmap() & 3, 3u);
  const uint64_t bad = kSegment + 3 * kUnit + 100;
  core_testing::bad_disk disk(bad, bad + 10, "", false);
  const size_t runs_before = f.source->runs.size();
  std::vector<char> buffer;
  int got = 0;
  for (int read = 0; read < 10 && got != 200; ++read) {
    got = f.read(bad, buffer, 200);
    if (got == 200) break;
    // The job's passes between two reads: every run it gives is delivered whole.
    for (int pass = 0; pass < 4; ++pass) {
      const size_t before = f.source->runs.size();
      f.assign();
      if (f.source->runs.size() == before) break;
      f.finish_last_run();
    }
  }
  ASSERT_EQ(got, 200);
  EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + bad, 200), 0);
  uint64_t asked = 0;
  for (size_t k = runs_before; k < f.source->runs.size(); ++k) {
    const auto& run = f.source->runs[k];
    EXPECT_GE(run.offset, uint64_t(kSegment)) << "segment 0 is held";
    if (run.offset < 2ull * kSegment) asked += run.length;
  }
  EXPECT_LE(asked, 2ull * kSegment) << "segment 1 asked of the origin at most twice";
  const int failures = disk.failures();
  for (int read = 0; read < 5; ++read) ASSERT_EQ(f.read(bad, buffer, 200), 200);
  EXPECT_EQ(disk.failures(), failures) << "played from memory";
  for (uint32_t i = 2; i < f.segments(); ++i) f.fetch_segment(i);
  f.node.tick += 2 * scheduler::kRetryMs;
  f.s.finish_if_done();
  EXPECT_TRUE(f.s.all_segments_done());
  EXPECT_FALSE(f.s.finished());
  EXPECT_TRUE(core_testing::exists(folder.path() + "/" + kName + ".core.tmp"));
  const size_t runs_after = f.source->runs.size();
  f.assign();
  EXPECT_EQ(f.source->runs.size(), runs_after) << "nothing more is asked";
}

// The completion finds a unit of a done segment missing (held in memory after a full disk, then
// dropped): the file stays the download's, only that segment is fetched again, and the video
// finishes in its one file.
TEST(Scheduler, ACompletionThatFindsAUnitMissingFetchesOnlyItsSegment) {
  fixture f;
  orvo_testing::temp_folder folder;
  file_manager cache;
  ASSERT_TRUE(f.use_cache(cache, folder.path()));
  f.known(f.true_digests());
  const std::shared_ptr<file> own_before = [&] {
    // Units 14 and 15 do not reach the disk at the flush and stay in memory.
    core_testing::full_disk disk(14ull * kUnit, 16ull * kUnit);
    for (uint32_t i = 0; i < f.segments(); ++i) f.fetch_segment(i);
    EXPECT_EQ(f.s.done_bitmap(), 63u);
    f.s.finish_if_done();
    EXPECT_FALSE(f.s.finished());
    std::shared_ptr<file> own = cache.download_file(kName);
    if (own) own->drop_cache();
    return own;
  }();
  ASSERT_NE(own_before, nullptr);
  f.node.tick += 2 * scheduler::kRetryMs;
  f.s.finish_if_done();
  EXPECT_FALSE(f.s.finished());
  EXPECT_EQ(f.s.done_bitmap(), 62u);
  EXPECT_EQ(cache.download_file(kName).get(), own_before.get());
  f.assign();
  ASSERT_EQ(f.source->runs.size(), 1u);
  EXPECT_EQ(f.source->runs[0].offset, 0u);
  f.finish_last_run();
  f.node.tick += 2 * scheduler::kRetryMs;
  f.s.finish_if_done();
  EXPECT_TRUE(f.s.finished());
  EXPECT_EQ(f.source->runs.size(), 1u);
  expect_the_video_alone(f, folder.path());
}

// A download resumed with the rid its cached partial file lent records segments on trust while
// the index server's answer is pending (the origin's bytes, wrong at one place), and the process
// is gone before the answer comes. The next download of the video over the same cache folder
// holds the record to the digests: when they are there before it looks, the segment is not taken
// from the cache; when they come after, it is forgotten then. Either way it is fetched again and
// the reader ends up with the right bytes.
TEST(Scheduler, ASegmentRecordedOnTrustIsHeldToTheDigestsAfterARestart) {
  for (bool digests_first : {true, false}) {
    SCOPED_TRACE(digests_first ? "digests before the first look" : "digests after it");
    orvo_testing::temp_folder folder;
    {
      fixture first;
      file_manager cache;
      ASSERT_TRUE(first.use_cache(cache, folder.path()));
      first.s.rid_ref().bytes[0] = 0xab;
      std::vector<uint8_t> wrong(first.video);
      wrong[kSegment + 5000] ^= 0xff;
      first.fetch_segment(0);
      first.fetch_segment(1, wrong.data());
      ASSERT_EQ(first.s.done_bitmap(), 3u);
    }
    fixture f;
    file_manager cache;
    ASSERT_TRUE(f.use_cache(cache, folder.path()));
    f.s.rid_ref().bytes[0] = 0xab;  // the cached file lends its rid
    if (digests_first) f.known(f.true_digests());
    f.assign();
    std::vector<char> buffer;
    if (!digests_first) {
      EXPECT_EQ(f.s.done_bitmap(), 3u);  // both taken from the cache on trust, as before
      f.known(f.true_digests());
      f.assign();
    }
    EXPECT_EQ(f.s.done_bitmap(), 1u);
    EXPECT_EQ(f.read(kSegment + 4900, buffer, 200), 0);
    ASSERT_FALSE(f.source->runs.empty());
    EXPECT_EQ(f.source->runs.back().offset, uint64_t(kSegment));
    f.fetch_segment(1);
    EXPECT_EQ(f.s.done_bitmap(), 3u);
    ASSERT_EQ(f.read(kSegment + 4900, buffer, 200), 200);
    EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + kSegment + 4900, 200), 0);
  }
}

// Frees a downloader record that the scan registered for a finished file no download took.
void free_record(DataVault& store, const std::string& key) {
  _STRU_DOWNLOAD_INFO* info = store.getHttpDownloaderList()->getDownLoader(key);
  store.getHttpDownloaderList()->delDownLoader(key);
  delete info;
}

using core_testing::held_scan;

// The download resumed after a restart over the folder of an earlier run, which left its partial
// file (segments 0 and 1 verified and recorded) or its finished file. Its record is registered
// once the scan has left the partial file out for want of it, or while the scan has not reached
// the file yet (it hashes another one). Once the download has taken up its file, as the job does
// before its first assignment, its first run starts at the first segment the file lacks (none for
// a finished file), the held segments are read from the file, and the video finishes under its
// own name with no run over what the file held.
TEST(Scheduler, AResumedDownloadFetchesOnlyWhatItsFileLacks) {
  const std::string name = "f0123456789abcdef0123456789abcde.flv";  // after "e.flv"
  const struct {
    const char* what;
    bool finished;
    bool scan_pending;
    uint64_t seek_to;  // the player's first read, with the seek flag (0: none)
  } rows[] = {{"a partial file the scan left out", false, false, 0},
              {"a partial file the scan left out, a seek into segment 1", false, false,
               kSegment + 5000},
              {"a partial file the scan has not reached", false, true, 0},
              {"a finished file the scan found", true, false, 0},
              {"a finished file the scan has not reached", true, true, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    orvo_testing::temp_folder folder;
    const std::string finished_path = folder.path() + "/" + name;
    {
      fixture first(kLength, name);
      file_manager cache;
      ASSERT_TRUE(first.use_cache(cache, folder.path()));
      first.known(first.true_digests());
      for (uint32_t i = 0; i < (r.finished ? first.segments() : 2); ++i) first.fetch_segment(i);
      first.s.finish_if_done();
      ASSERT_EQ(first.s.finished(), r.finished);
      ASSERT_TRUE(
          std::filesystem::exists(r.finished ? finished_path : finished_path + ".core.tmp"));
    }
    DataVault store{1};
    file_manager cache;
    std::unique_ptr<held_scan> hold;
    if (r.scan_pending) {
      hold.reset(new held_scan(folder.path()));
      ASSERT_TRUE(hold->start(cache, folder.path(), store));
    } else {
      ASSERT_TRUE(start_cache(cache, folder.path(), store));
    }
    fixture f(kLength, name, &store);
    cache.take_up_file(name);
    f.s.set_stream(&cache);
    f.known(f.true_digests());
    std::vector<char> buffer;
    // Nothing is known to be done before the first pass.
    if (r.seek_to) {
      EXPECT_EQ(f.read(r.seek_to, buffer, 200, 1), 0);
    }
    f.assign();
    const uint64_t held = r.finished ? f.video.size() : 2ull * kSegment;
    for (const auto& run : f.source->runs) EXPECT_GE(run.offset, held) << "a run over held bytes";
    // From the play position on first; what lies behind it once nothing is left ahead.
    EXPECT_EQ(f.s.done_bitmap(), r.finished ? 0x3fu : r.seek_to ? 2u : 3u);
    // (Segment 0 lies behind a seek: it is read at the end.)
    for (uint64_t at : {r.seek_to ? r.seek_to : 100, uint64_t(kSegment) + 100}) {
      ASSERT_EQ(f.read_checked(at, buffer, 200), 200) << at;
      EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + at, 200), 0) << at;
    }
    if (hold) {
      ASSERT_TRUE(hold->let_go(cache));
    }
    for (uint32_t i = 2; !r.finished && i < f.segments(); ++i) {
      f.assign();
      ASSERT_FALSE(f.source->runs.empty());
      EXPECT_EQ(f.source->runs.back().offset, uint64_t(i) * kSegment);
      f.finish_last_run();
    }
    f.assign();
    for (const auto& run : f.source->runs) EXPECT_GE(run.offset, held) << "a run over held bytes";
    EXPECT_EQ(f.s.done_bitmap(), 0x3fu);
    ASSERT_EQ(f.read_checked(100, buffer, 200), 200);
    EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + 100, 200), 0);
    f.s.finish_if_done();
    EXPECT_TRUE(f.s.finished());
    const std::string whole(f.video.begin(), f.video.end());
    EXPECT_TRUE(core_testing::read_file(finished_path) == whole);
    EXPECT_FALSE(std::filesystem::exists(finished_path + ".core.tmp"));
    if (hold) free_record(store, "e.flv");
  }
}

// Two addresses of one video both finished in an earlier run (two files of one content), then a
// restart: a download of either name, whichever the scan found first, is served from its own file,
// is given no run and finishes under its own name; no numbered copy is made.
TEST(Scheduler, AVideoHeldWholeUnderItsOwnNameIsServedFromItAfterARestart) {
  const std::string names[] = {"11111111111111111111111111111111.flv",
                               "22222222222222222222222222222222.flv"};
  for (int which : {0, 1}) {
    SCOPED_TRACE(which == 0 ? "the name the scan finds first" : "the name it finds second");
    orvo_testing::temp_folder folder;
    {
      fixture template_video;
      const std::string whole(template_video.video.begin(), template_video.video.end());
      for (const auto& n : names) core_testing::write_file(folder.path() + "/" + n, whole);
    }
    DataVault store{1};
    file_manager cache;
    ASSERT_TRUE(start_cache(cache, folder.path(), store));
    fixture f(kLength, names[which], &store);
    cache.take_up_file(names[which]);
    f.s.set_stream(&cache);
    f.known(f.true_digests());
    f.assign();
    EXPECT_TRUE(f.source->runs.empty()) << "a run from " << f.source->runs[0].offset;
    EXPECT_EQ(f.s.done_bitmap(), 0x3fu);
    std::vector<char> buffer;
    for (uint64_t at : {uint64_t(100), kLength - 300}) {
      ASSERT_EQ(f.read_checked(at, buffer, 200), 200) << at;
      EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + at, 200), 0) << at;
    }
    f.s.finish_if_done();
    EXPECT_TRUE(f.s.finished());
    ASSERT_NE(cache.download_file(names[which]), nullptr);
    EXPECT_EQ(cache.download_file(names[which])->current_name(),
              folder.path() + "/" + names[which]);
    std::vector<std::string> in_folder;
    for (const auto& e : std::filesystem::directory_iterator(folder.path()))
      in_folder.push_back(e.path().filename().string());
    std::sort(in_folder.begin(), in_folder.end());
    EXPECT_EQ(in_folder, std::vector<std::string>(std::begin(names), std::end(names)));
    free_record(store, names[1 - which]);
  }
}

// Videos found whole in the cache after a restart keep no digest of their segments: each is checked
// at its first read. While the read-back of A's segment 2 is held on a slow disk, A's reads of it
// answer nothing at once (the play position moves there, as for a segment being fetched), A's
// ticks and passes go on, and B's player gets B's bytes, B's own first checks included. Once the
// disk lets go, A's player gets segment 2, and nothing was fetched.
TEST(Scheduler, AFoundSegmentsCheckHoldsUpOnlyItsOwnReads) {
  const std::string a_name = "11111111111111111111111111111111.flv";
  const std::string b_name = "22222222222222222222222222222222.flv";
  const uint64_t b_length = length_of(3);
  orvo_testing::temp_folder folder;
  {
    fixture a(kLength), b(b_length);
    core_testing::write_file(folder.path() + "/" + a_name, std::string(a.video.begin(), a.video.end()));
    core_testing::write_file(folder.path() + "/" + b_name, std::string(b.video.begin(), b.video.end()));
  }
  DataVault store{1};
  file_manager cache;
  ASSERT_TRUE(start_cache(cache, folder.path(), store));
  fixture a(kLength, a_name, &store), b(b_length, b_name, &store);
  for (fixture* f : {&a, &b}) {
    cache.take_up_file(f->name);
    f->s.set_stream(&cache);
    f->known(f->true_digests());
    f->assign();
  }
  ASSERT_EQ(a.s.done_bitmap(), 0x3fu);
  ASSERT_EQ(b.s.done_bitmap(), 7u);
  // Finished as found (the file manager's completion waits for the file's lock, which a slow
  // read-back holds for its piece).
  a.s.finish_if_done();
  ASSERT_TRUE(a.s.finished());
  std::vector<char> buffer;
  ASSERT_EQ(a.read_checked(100, buffer, 200), 200);
  const uint64_t at = 2ull * kSegment + 100;
  {
    core_testing::held_disk slow("/" + a_name, 2ull * kSegment, 3ull * kSegment);
    EXPECT_EQ(a.read(at, buffer, 200), 0);
    ASSERT_TRUE(core_testing::eventually([&] { return slow.waiting() == 1; }, 10000))
        << "the check's read-back runs on a thread of its own";
    EXPECT_TRUE(a.s.vouching());
    EXPECT_EQ(a.read(at + 10, buffer, 200), 0);
    EXPECT_EQ(a.s.play_position(), at + 10);
    a.s.scheduler_tick(10000);
    a.assign();
    EXPECT_TRUE(a.source->runs.empty());
    for (uint64_t b_at : {uint64_t(100), uint64_t(kSegment) + 100, b_length - 300}) {
      ASSERT_EQ(b.read_checked(b_at, buffer, 200), 200) << b_at;
      EXPECT_EQ(std::memcmp(buffer.data(), b.video.data() + b_at, 200), 0) << b_at;
    }
    EXPECT_EQ(slow.waiting(), 1) << "all this while A's check was held";
    EXPECT_FALSE(slow.gave_up());
    slow.release();
    ASSERT_EQ(a.read_checked(at, buffer, 200), 200);
    EXPECT_EQ(std::memcmp(buffer.data(), a.video.data() + at, 200), 0);
  }
  EXPECT_FALSE(a.s.refuted());
  EXPECT_EQ(a.s.done_bitmap(), 0x3fu);
  a.assign();
  EXPECT_TRUE(a.source->runs.empty());
}

// A found file whose segment 2 is another video's bytes. Its check ends as the job is: still on
// that file (the file is refuted and nothing more of it is played), moved to a file of its own
// meanwhile (the old file's result changes nothing of the new one), or destroyed meanwhile (the
// check stops at its next piece, and no result reaches the job that went).
TEST(Scheduler, AFoundSegmentsCheckCountsOnlyForTheFileTheJobStillReads) {
  enum class then { stays, moves, goes };
  const struct {
    const char* what;
    then job;
  } rows[] = {{"the job stays on the file", then::stays},
              {"the job moves to a file of its own meanwhile", then::moves},
              {"the job is destroyed meanwhile", then::goes}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    orvo_testing::temp_folder folder;
    {
      fixture t(kLength);
      std::string other(t.video.begin(), t.video.end());
      other[2 * kSegment + 5000] ^= 0x5a;
      core_testing::write_file(folder.path() + "/" + kName, other);
    }
    DataVault store{1};
    file_manager cache;
    ASSERT_TRUE(start_cache(cache, folder.path(), store));
    auto f = std::make_unique<fixture>(kLength, kName, &store);
    cache.take_up_file(kName);
    f->s.set_stream(&cache);
    f->s.set_found_file(true);
    f->known(f->true_digests());
    f->assign();
    ASSERT_EQ(f->s.done_bitmap(), 0x3fu);
    std::vector<char> buffer;
    ASSERT_EQ(f->read_checked(100, buffer, 200), 200);
    const uint64_t at = 2ull * kSegment + 100;
    // Destroyed: the hold runs out while the destructor waits, and the check goes no further.
    core_testing::held_disk slow("/" + std::string(kName), 2ull * kSegment, 3ull * kSegment,
                                 r.job == then::goes ? 300 : 10000);
    EXPECT_EQ(f->read(at, buffer, 200), 0);
    ASSERT_TRUE(core_testing::eventually([&] { return slow.waiting() == 1; }, 10000));
    if (r.job == then::goes) {
      f.reset();
      EXPECT_EQ(slow.reads(), 1) << "the check read on after its job went";
      EXPECT_TRUE(slow.gave_up());
      continue;
    }
    const std::string numbered = "0123456789abcdef0123456789abcdef(1).flv";
    if (r.job == then::moves) f->s.move_to(numbered, false);
    slow.release();
    ASSERT_TRUE(core_testing::eventually([&] { return !f->s.vouching(); }, 10000));
    EXPECT_EQ(f->read(at, buffer, 200), 0);
    if (r.job == then::stays) {
      EXPECT_TRUE(f->s.refuted());
      EXPECT_EQ(f->read(100, buffer, 200), 0) << "nothing more of another video's file";
      continue;
    }
    EXPECT_FALSE(f->s.refuted());
    EXPECT_EQ(f->s.file_name(), numbered);
    EXPECT_EQ(f->s.done_bitmap(), 0u);
    f->assign();
    ASSERT_EQ(f->source->runs.size(), 1u);
    EXPECT_EQ(f->source->runs[0].offset, 2ull * kSegment) << "from the play position, into its own file";
  }
}

// Once a segment is the origin's alone, the peer source is given none of its units and a unit it
// asked for before is not kept; the origin's copy is checked as usual, and when that one fails too
// the segment is left with the origin's bytes, which readers get.
TEST(Scheduler, ASegmentForTheOriginAloneGetsNoPeerUnits) {
  const struct {
    const char* name;
    bool origin_right;
  } cases[] = {{"the origin's copy matches", true}, {"the origin's copy fails too", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.known(f.true_digests());
    std::vector<uint8_t> lie(f.video);
    lie[kSegment + 3 * kUnit + 9] ^= 0xff;
    for (int attempt = 0; attempt < 3; ++attempt)
      for (uint32_t k = 0; k < 16; ++k) f.from_peer(kSegment + uint64_t(k) * kUnit, lie.data());
    std::vector<char> buffer;
    ASSERT_EQ(f.read(kSegment + 10, buffer, 100), 0);  // the player waits in segment 1

    fake_peer peer;
    f.s.assign_work(&peer, f.tick += 20, 1.0f, scheduler::kPeer);
    EXPECT_EQ(peer.starts, std::vector<uint64_t>{2ull * kSegment});
    const size_t writes = f.files.writes.size();
    f.from_peer(kSegment);
    EXPECT_EQ(f.files.writes.size(), writes);
    EXPECT_EQ(f.s.segment(1).done_count.load(), 0u);

    f.assign();
    ASSERT_EQ(f.source->runs.size(), 1u);
    EXPECT_EQ(f.source->runs[0].offset, uint64_t(kSegment));
    EXPECT_EQ(f.source->runs[0].length, kSegment);
    f.finish_last_run(c.origin_right ? nullptr : lie.data());
    EXPECT_EQ(f.s.done_bitmap() & 2u, c.origin_right ? 2u : 0u);
    EXPECT_EQ(f.s.segment(1).done_count.load(), 16u);
    ASSERT_EQ(f.read(kSegment + 3 * kUnit, buffer, 100), 100);
    const std::vector<uint8_t>& served = c.origin_right ? f.video : lie;
    EXPECT_EQ(std::memcmp(buffer.data(), served.data() + kSegment + 3 * kUnit, 100), 0);
    // Not fetched again, either way.
    f.assign();
    for (size_t r = 1; r < f.source->runs.size(); ++r)
      EXPECT_NE(f.source->runs[r].offset / kSegment, 1u);
  }
}

// A peer's unit for a unit already done is not stored: it cannot replace bytes a reader may have
// had, or a segment that was checked.
TEST(Scheduler, APeerCannotStoreOverADoneUnit) {
  fixture f;
  f.known(f.true_digests());
  std::vector<uint8_t> lie(f.video.size(), 0xee);
  f.deliver(0);
  f.fetch_segment(1);
  EXPECT_EQ(f.s.done_bitmap(), 2u);
  const size_t writes = f.files.writes.size();
  f.from_peer(0, lie.data());
  f.from_peer(kSegment + kUnit, lie.data());
  EXPECT_EQ(f.files.writes.size(), writes);
  std::vector<char> buffer;
  for (uint64_t at : {uint64_t(0), uint64_t(kSegment) + kUnit}) {
    ASSERT_EQ(f.read(at, buffer, 100), 100) << at;
    EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + at, 100), 0) << at;
  }
}

// A finished segment is checked against the digest of the bytes the store took, kept as they came
// in order; in any other order the segment is read back, so the check always sees what is stored.
TEST(Scheduler, TheCheckSeesTheStoredBytesWhateverTheirOrder) {
  enum bytes { good, bad };
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, bytes>> units;  // unit of segment 1 and its bytes, in order
    bool done;
    bool read_back;
  } cases[] = {
      {"in order", {}, true, false},
      {"last unit first", {{15, good}}, true, true},
      {"a bad unit stored over by a good one", {{0, bad}, {0, good}}, true, true},
      {"a good unit stored over by a bad one", {{0, good}, {0, bad}}, false, true},
      {"a bad unit in order", {{0, bad}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.known(f.true_digests());
    std::vector<uint8_t> wrong(f.video);
    for (auto& byte : wrong) byte ^= 0x5a;
    std::vector<bool> sent(kSegment / kUnit, false);
    auto send = [&](uint32_t k, bytes which) {
      f.deliver(kSegment + uint64_t(k) * kUnit, false, which == good ? nullptr : wrong.data());
      sent[k] = true;
    };
    for (const auto& [k, which] : c.units) send(k, which);
    const int reads_before = f.files.reads;
    for (uint32_t k = 0; k < sent.size(); ++k)
      if (!sent[k]) send(k, good);
    EXPECT_EQ(f.s.done_bitmap(), c.done ? 2u : 0u);
    EXPECT_EQ(f.files.reads > reads_before, c.read_back);
    // After a failed check the segment starts over, and the next run in order is checked as such.
    if (!c.done) {
      f.fetch_segment(1);
      EXPECT_EQ(f.s.done_bitmap(), 2u);
    }
  }
}

TEST(Scheduler, AStoreThatFailsUnderADoneBitClearsTheBitmap) {
  fixture f;
  f.fetch_segment(0);
  f.fetch_segment(2);
  EXPECT_EQ(f.s.done_bitmap(), 5u);
  f.s.segment(0).reset(0);  // the units go, the bit stays: reads go to the store
  std::vector<char> buffer;
  ASSERT_EQ(f.read(10, buffer, 100), 100);
  EXPECT_EQ(std::memcmp(buffer.data(), f.video.data() + 10, 100), 0);
  f.files.fail_reads = true;
  EXPECT_EQ(f.read(10, buffer, 100), 0);
  EXPECT_EQ(f.s.done_bitmap(), 0u);
  EXPECT_EQ(f.s.play_position(), 10u);
}

TEST(Scheduler, DownloadedBytesCountsDoneSegmentsAndUnits) {
  fixture f;
  f.fetch_segment(0);
  f.deliver(kSegment);
  f.deliver(kSegment + kUnit);
  EXPECT_EQ(f.s.downloaded_bytes(), uint64_t(kSegment) + 2 * kUnit);
  // A segment with every unit done but no done bit (its check failed) counts whole, and is not
  // held any more.
  digest_block d = f.true_digests();
  std::memset(d.digests[3], 0, 16);
  f.known(d);
  for (int i = 0; i < 3; ++i) f.fetch_segment(3);
  f.s.segment(3).taken = 1;
  EXPECT_EQ(f.s.downloaded_bytes(), 2ull * kSegment + 2 * kUnit);
  EXPECT_EQ(f.s.segment(3).taken.load(), 0);
}

// A segment whose bytes cannot be read back for its check now (no descriptor left) is neither
// failed nor fetched again: it is checked at the next tick, once the file reads again.
TEST(Scheduler, ASegmentThatCannotBeReadBackNowIsCheckedAtTheNextTick) {
  fixture f;
  f.known(f.true_digests());
  f.files.reads_not_now = true;
  // The last unit first: the check reads the segment back.
  f.deliver(kSegment + 15ull * kUnit);
  f.fetch_segment(1);
  EXPECT_EQ(f.s.done_bitmap(), 0u);
  EXPECT_TRUE(f.files.segments_done.empty());
  EXPECT_TRUE(f.files.forgotten.empty());
  std::vector<char> buffer;
  EXPECT_EQ(f.read(kSegment + 100, buffer, 200), 0);
  EXPECT_EQ(f.s.segment(1).done_count.load(), f.s.segment(1).unit_count);
  f.files.reads_not_now = false;
  f.s.scheduler_tick(1000 * (++f.seconds));
  EXPECT_EQ(f.s.done_bitmap(), 2u);
  EXPECT_EQ(f.files.segments_done, std::vector<uint64_t>{kSegment});
  f.assign();
  ASSERT_FALSE(f.source->runs.empty());
  EXPECT_NE(f.source->runs.back().offset, uint64_t(kSegment));
}

// A unit the cache did not store is not counted, and its run comes again a second later.
TEST(Scheduler, AUnitTheCacheDidNotStoreIsFetchedAgainASecondLater) {
  fixture f;
  f.assign();
  ASSERT_EQ(f.source->runs.size(), 1u);
  f.node.tick = 500;
  f.files.refuse_writes = true;
  f.deliver(0);
  f.files.refuse_writes = false;
  for (uint64_t at = kUnit; at < kSegment; at += kUnit) f.deliver(at, at + kUnit >= kSegment);
  EXPECT_EQ(f.s.segment(0).units[0].done.load(), 0);
  EXPECT_EQ(f.s.segment(0).done_count.load(), 15u);
  EXPECT_TRUE(f.files.segments_done.empty());
  f.tick = 1460;
  f.assign();  // 1480: still held
  EXPECT_EQ(f.source->runs.size(), 1u);
  f.assign();  // 1500
  ASSERT_EQ(f.source->runs.size(), 2u);
  EXPECT_EQ(f.source->runs[1].offset, 0u);
  EXPECT_EQ(f.source->runs[1].length, kUnit);
  f.finish_last_run();
  EXPECT_EQ(f.files.segments_done, std::vector<uint64_t>{0});
}

// The rid a cached file lent at attach stays through a pending lookup and a "not found" answer.
TEST(Scheduler, ARidLentByTheCacheSurvivesLookupsWithoutOne) {
  fixture f;
  f.s.rid_ref().bytes[0] = 0x5c;
  f.s.scheduler_tick(1000);  // the request goes out
  EXPECT_EQ(f.s.resource().bytes[0], 0x5c);
  f.not_found();
  EXPECT_EQ(f.s.resource().bytes[0], 0x5c);
  EXPECT_EQ(f.s.unknown(), 1);
}

}  // namespace
