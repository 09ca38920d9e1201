// Two videos under one cache file name: a download reads and writes only a file that is its own
// video (by the index server's rid, else by the origin's length), with the real cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache/file_manager.h"
#include "cache_fixture.h"
#include "datavault/data_vault.h"
#include "download/downloader_manager.h"
#include "download/http_downloader.h"
#include "download/scheduler.h"
#include "peers/node_context.h"
#include "platform/clock.h"
#include "base/stru_download_info.h"

namespace {

using core_testing::kSeg;
using core_testing::kUnit;

const char kName[] = "0123456789abcdef0123456789abcdef.flv";

class answering_index : public index_client {
 public:
  bool answered = false;
  bool settled = true;  // false: a request that never ends (a silent server)
  uint8_t unknown = 0;
  rid id;
  digest_block digests;
  uint8_t index_lookup(const std::string&, rid& out_rid, digest_block& out) override {
    out_rid = rid{};
    if (!answered) return 0;
    if (!unknown) {
      out = digests;
      out_rid = id;
    }
    return unknown;
  }
  bool index_settled(const std::string&) override { return answered || settled; }
  void post_add_resource(const rid&, const digest_block&, uint64_t, const std::string&) override {}
};

class recording_source : public http_downloader {
 public:
  struct run {
    uint64_t offset;
    uint32_t length;
  };
  std::vector<run> runs;
  bool start(uint32_t low, uint32_t high, uint32_t length, uint32_t) override {
    runs.push_back({(uint64_t(high) << 32) | low, length});
    return true;
  }
  void stop() override {}
};

// One download of `video` under the cache name `name`, through the real cache `files`.
struct download {
  std::string video;
  std::string name;
  node_context node;
  answering_index index;
  scheduler s;
  _STRU_DOWNLOAD_INFO* info = new _STRU_DOWNLOAD_INFO;
  recording_source* source = new recording_source;
  DataVault& store;
  uint32_t tick = 0;
  std::set<std::string> left;  // the names the job left

  download(DataVault& records, file_manager& files, const std::string& bytes,
           const std::string& cache_name)
      : video(bytes), name(cache_name), store(records) {
    node.records = &store;
    info->http_sources.emplace_back(source);
    info = core_testing::register_download(store, name, info);
    s.set_name(name);
    s.set_stream(&files);
    s.set_node(&node);
    s.set_index(&index);
    s.set_url("http://127.0.0.1/v/a/clip.flv");
    s.plan_segments(video.size());
  }
  ~download() {
    store.getHttpDownloaderList()->delDownLoader(name);
    delete info;
  }
  void known() {
    index.answered = true;
    index.id = core_testing::md5_rid(video);
    index.digests = core_testing::segment_digests(video.data(), video.size());
    s.scheduler_tick(1000);
  }
  void not_found() {
    index.answered = true;
    index.unknown = 1;
    s.scheduler_tick(1000);
  }
  void assign() { s.assign_work(source, tick += 20, 1.0f, scheduler::kHttp); }
  // Delivers every run the source is given until the video is done (bounded).
  void fetch_all() {
    for (int round = 0; round < 200 && !s.all_segments_done(); ++round) {
      const size_t before = source->runs.size();
      assign();
      if (source->runs.size() == before) break;
      const auto run = source->runs.back();
      for (uint64_t at = run.offset; at < run.offset + run.length && at < video.size();
           at += kUnit) {
        std::vector<uint8_t> unit(kUnit, 0);
        const uint64_t n = std::min<uint64_t>(kUnit, video.size() - at);
        std::memcpy(unit.data(), video.data() + at, n);
        const bool last = at + kUnit >= run.offset + run.length || at + kUnit >= video.size();
        s.on_data(uint32_t(at), uint32_t(at >> 32), unit.data(), last, 0);
      }
    }
    s.finish_if_done();
  }
  // What a player reads from 0 (up to the first offset that gives nothing, once a found
  // segment's first check there is over).
  std::string play() {
    std::string out;
    std::vector<char> buffer(32768);
    auto read = [&](uint64_t at) {
      return s.scheduler_read(uint32_t(at), uint32_t(at >> 32), buffer.data(), int(buffer.size()), 0);
    };
    for (uint64_t at = 0; at < video.size();) {
      int n = read(at);
      for (int round = 0; n == 0 && s.vouching() && round < 5; ++round) {
        if (!core_testing::eventually([&] { return !s.vouching(); }, 10000)) break;
        n = read(at);
      }
      if (n <= 0) break;
      out.append(buffer.data(), size_t(n));
      at += uint64_t(n);
    }
    return out;
  }
};

bool start_cache(file_manager& cache, const std::string& folder, DataVault& store) {
  cache.set_data_vault(&store);
  cache.start(folder + "/");
  for (int i = 0; i < 500 && !cache.scan_finished(); ++i) platform::Sleep(10);
  return cache.scan_finished();
}

const auto any_name = [](const std::string&) { return true; };

// Takes the name as the download job does (by the rid when the index server gave one, else by the
// length), then learns the index server's answer.
std::unique_ptr<download> start_download(core_testing::cache_records& records, file_manager& cache,
                                         const std::string& video, bool with_rid) {
  video_identity identity;
  if (with_rid) identity.id = core_testing::md5_rid(video);
  identity.length = video.size();
  const std::string name = cache.own_name(kName, identity, any_name);
  EXPECT_FALSE(name.empty());
  records.track(name);
  auto d = std::make_unique<download>(records.vault, cache, video, name);
  if (with_rid)
    d->known();
  else
    d->not_found();
  return d;
}

std::string numbered_name() {
  std::string n = kName;
  return n.insert(n.size() - 4, "(1)");
}

// Another video's download under the plain name, fetched whole (finished) or holding its first
// segment's units only (a partial file with one verified segment).
std::unique_ptr<download> other_video(core_testing::cache_records& records, file_manager& cache,
                                      const std::string& video, bool finished) {
  auto other = start_download(records, cache, video, true);
  EXPECT_EQ(other->name, kName);
  if (finished) {
    other->fetch_all();
    EXPECT_TRUE(other->s.finished());
    return other;
  }
  other->assign();
  for (uint64_t at = 0; at < 20ull * kUnit; at += kUnit) {
    std::vector<uint8_t> unit(video.begin() + at, video.begin() + at + kUnit);
    other->s.on_data(uint32_t(at), 0, unit.data(), false, 0);
  }
  return other;
}

// Another video's file under the download's name: the download takes a numbered name, fetches its
// own video and plays exactly it; the other file stays as it was, and its own video finds it.
// Then a new cache over the folder (a restart): each video is played from its own file alone.
TEST(CacheIdentity, AFileOfAnotherVideoUnderTheNameIsLeftToIt) {
  const uint64_t kLength = 3ull * kSeg - 1000;
  const struct {
    const char* what;
    uint64_t other_length;
    bool other_finished;
    bool with_rid;
  } rows[] = {
      {"a finished file, the same length, another rid", kLength, true, true},
      {"a partial file, the same length, another rid", kLength, false, true},
      {"a finished file of another length, no rid", kLength + kSeg, true, false},
      {"a partial file of another length, with a rid", kLength - kSeg, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    orvo_testing::temp_folder folder;
    const std::string a = core_testing::random_video(r.other_length, 1);
    const std::string b = core_testing::random_video(kLength, 2);
    const std::string plain = folder.path() + "/" + kName;
    core_testing::cache_records records;
    {
      file_manager cache;
      ASSERT_TRUE(start_cache(cache, folder.path(), records.vault));
      {
        // The other video: finished, or half fetched when its player left (the job did not end
        // with a removal: the engine stopped).
        auto other = other_video(records, cache, a, r.other_finished);
        if (!r.other_finished) ASSERT_TRUE(core_testing::exists(plain + ".core.tmp"));
      }
      auto d = start_download(records, cache, b, r.with_rid);
      EXPECT_EQ(d->name, numbered_name());
      EXPECT_EQ(d->play(), "") << "nothing is played before it is fetched";
      d->fetch_all();
      ASSERT_TRUE(d->s.finished());
      EXPECT_TRUE(d->play() == b) << "the player gets its own video";
      EXPECT_TRUE(core_testing::read_file(folder.path() + "/" + numbered_name()) == b);
      if (r.other_finished) {
        EXPECT_TRUE(core_testing::read_file(plain) == a);
      }
    }
    // A restart: a new cache over the folder.
    file_manager cache;
    ASSERT_TRUE(start_cache(cache, folder.path(), records.vault));
    auto again = start_download(records, cache, b, r.with_rid);
    EXPECT_EQ(again->name, numbered_name());
    again->assign();
    EXPECT_TRUE(again->source->runs.empty()) << "served from its own file";
    EXPECT_TRUE(again->play() == b);
    if (r.other_finished) {
      auto other = start_download(records, cache, a, true);
      EXPECT_EQ(other->name, kName);
      other->assign();
      EXPECT_TRUE(other->source->runs.empty());
      EXPECT_TRUE(other->play() == a);
    }
  }
}

// Item of the same rule: a file shorter than the video holds no offset past its end.
TEST(CacheIdentity, NoOffsetPastAFinishedFilesEndIsHeld) {
  orvo_testing::temp_folder folder;
  const std::string a = core_testing::random_video(2ull * kSeg - 1000, 3);
  core_testing::write_file(folder.path() + "/" + kName, a);
  core_testing::cache_records records;
  records.track(kName);
  file_manager cache;
  ASSERT_TRUE(start_cache(cache, folder.path(), records.vault));
  std::shared_ptr<file> f = cache.file_at(folder.path() + "/" + kName);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->has_segment(0));
  EXPECT_TRUE(f->has_segment(a.size() - 1));
  EXPECT_FALSE(f->has_segment(a.size()));
  EXPECT_FALSE(f->has_segment(10ull * kSeg));
  // A download that takes the file by its name alone (the name decides) for a longer video: the
  // segments the file ends in or does not reach are fetched, not taken from it.
  const std::string longer = a + core_testing::random_video(2ull * kSeg, 4);
  download d(records.vault, cache, longer, kName);
  d.s.scheduler_tick(1000);  // pending: no digests
  d.assign();
  EXPECT_EQ(d.s.done_bitmap(), 1u);
  ASSERT_FALSE(d.source->runs.empty());
  EXPECT_EQ(d.source->runs.back().offset, uint64_t(kSeg));
}

// The job's own steps around a file of another video: it takes its name by the rid the index
// server gave and holds the file found there to the digests; once its scheduler finds the file
// another video's, it leaves it for a name of its own.
std::unique_ptr<download> take_name_as_the_job(core_testing::cache_records& records,
                                               file_manager& cache, const std::string& video,
                                               const rid& id, const digest_block& digests) {
  const std::string name = cache.own_name(kName, video_identity{id, video.size(), {}, {}, false}, any_name);
  EXPECT_FALSE(name.empty());
  records.track(name);
  auto d = std::make_unique<download>(records.vault, cache, video, name);
  cache.take_up_file(name);
  d->s.set_found_file(cache.download_file(name) != nullptr);
  // Answered, but not yet asked by a tick: the job's first passes and reads come before one.
  d->index.answered = true;
  d->index.id = id;
  d->index.digests = digests;
  return d;
}

std::string leave_as_the_job(core_testing::cache_records& records, file_manager& cache,
                             download& d, const std::set<std::string>& refused = {}) {
  bool found = false;
  video_identity video;
  video.id = d.s.resource();
  video.length = d.video.size();
  video.others = refused;
  // As the job keeps them: every name it left, in the folder.
  const std::string old = d.s.file_name();
  d.left.insert(old.substr(old.rfind('/') + 1));
  video.left = d.left;
  const std::string name = cache.leave(d.s.file_name(), video, any_name, found);
  records.track(name);
  d.s.move_to(name, found);
  return name;
}

// The index server names video H by the rid of video A, which the cache holds under H's name, and
// gives H's own digests: H's player gets nothing of A's file, H is fetched into a file of its
// own, and A's file is left as it was. After a restart the same lie costs no fetch: H's own file
// passes the digests.
TEST(CacheIdentity, ARidThatNamesAnotherCachedVideoPlaysNothingOfIt) {
  const uint64_t kLength = 3ull * kSeg - 1000;
  enum class kind { found_at_start, finished_now, partial_now };
  const struct {
    const char* what;
    kind a;
  } rows[] = {
      {"A's finished file, found at the start (no digest of its own)", kind::found_at_start},
      {"A's file, finished in this run (its segments recorded)", kind::finished_now},
      {"A's partial file with a verified segment", kind::partial_now},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    orvo_testing::temp_folder folder;
    const std::string a = core_testing::random_video(kLength, 11);
    const std::string h = core_testing::random_video(kLength, 12);
    const rid a_id = core_testing::md5_rid(a);
    const digest_block h_digests = core_testing::segment_digests(h.data(), h.size());
    const std::string plain = folder.path() + "/" + kName;
    const std::string a_path = r.a == kind::partial_now ? plain + ".core.tmp" : plain;
    core_testing::cache_records records;
    records.track(kName);
    if (r.a == kind::found_at_start) core_testing::write_file(plain, a);
    std::string a_before;
    {
      file_manager cache;
      ASSERT_TRUE(start_cache(cache, folder.path(), records.vault));
      if (r.a != kind::found_at_start) {
        auto other = other_video(records, cache, a, r.a == kind::finished_now);
        if (r.a == kind::partial_now) ASSERT_EQ(other->s.done_bitmap(), 1u);
      }
      a_before = core_testing::read_file(a_path);
      ASSERT_FALSE(a_before.empty());

      auto d = take_name_as_the_job(records, cache, h, a_id, h_digests);
      ASSERT_EQ(d->name, kName) << "the lie names A's file";
      d->assign();
      EXPECT_TRUE(d->play().empty()) << "nothing of A's file reaches H's player";
      ASSERT_TRUE(d->s.refuted());
      EXPECT_TRUE(d->source->runs.empty()) << "nothing is fetched into A's file";
      EXPECT_EQ(leave_as_the_job(records, cache, *d), numbered_name());
      d->fetch_all();
      ASSERT_TRUE(d->s.finished());
      EXPECT_TRUE(d->play() == h) << "H's player gets exactly H";
      EXPECT_TRUE(core_testing::read_file(folder.path() + "/" + numbered_name()) == h);
      EXPECT_TRUE(core_testing::read_file(a_path) == a_before) << "A's file is untouched";
    }
    // A restart, and the same lie.
    file_manager cache;
    ASSERT_TRUE(start_cache(cache, folder.path(), records.vault));
    auto again = take_name_as_the_job(records, cache, h, a_id, h_digests);
    again->assign();
    EXPECT_TRUE(again->play().empty());
    ASSERT_TRUE(again->s.refuted());
    EXPECT_EQ(leave_as_the_job(records, cache, *again), numbered_name());
    again->assign();
    EXPECT_TRUE(again->source->runs.empty()) << "H's own file serves it";
    EXPECT_TRUE(again->play() == h);
    EXPECT_TRUE(core_testing::read_file(a_path) == a_before);
  }
}

// The partial file of `video` at `path`, its trailer naming the video's rid and recording the
// segments `done` as verified (written by the independent trailer writer).
void write_partial_of(const std::string& path, const std::string& video,
                      const std::vector<uint32_t>& done) {
  const std::string source = path + ".source";
  core_testing::write_file(source, video);
  std::vector<std::string> args = {"write", "--file", path, "--length", std::to_string(video.size()),
                                   "--rid", core_testing::md5_hex(video), "--source", source};
  for (uint32_t i : done) args.insert(args.end(), {"--done", std::to_string(i)});
  core_testing::trailer_tool(args);
  std::filesystem::remove(source);
}

// The family's name n: "H(n).flv" of the plain name.
std::string numbered(int n) { return ::numbered_name(kName, n); }

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// X is named by the rid of A, which the cache holds under the plain name, with X's own digests;
// beside it, under "H(1)", stands a file of X's length that is not X. The job that leaves A's file
// never takes a partial file named for another video, nor one its sample refused; a finished one
// it may take is held to the digests and left in turn. X ends in "H(2)", never "H(1)(1)", exact.
TEST(CacheIdentity, ALeaveTakesNoOtherVideosFileAndNumbersWithinTheFamily) {
  const uint64_t kLength = 3ull * kSeg - 1000;
  enum class beside { named_partial, refused_finished, finished };
  const struct {
    const char* what;
    beside kind;
  } rows[] = {
      {"Y's partial file, its trailer naming Y, no segment recorded", beside::named_partial},
      {"C's finished file, which the sample refused", beside::refused_finished},
      {"C's finished file, nothing refused: taken, then left", beside::finished},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    orvo_testing::temp_folder folder;
    const std::string a = core_testing::random_video(kLength, 31);
    const std::string x = core_testing::random_video(kLength, 32);
    const std::string y = core_testing::random_video(kLength, 33);
    const std::string plain = folder.path() + "/" + kName;
    const std::string beside_path =
        folder.path() + "/" + numbered(1) + (r.kind == beside::named_partial ? ".core.tmp" : "");
    core_testing::write_file(plain, a);
    if (r.kind == beside::named_partial) {
      write_partial_of(beside_path, y, {});
    } else {
      core_testing::write_file(beside_path, y);
    }
    const std::string beside_before = core_testing::read_file(beside_path);
    core_testing::cache_records records;
    records.track(kName);
    records.track(numbered(1));
    file_manager cache;
    ASSERT_TRUE(start_cache(cache, folder.path(), records.vault));
    auto d = take_name_as_the_job(records, cache, x, core_testing::md5_rid(a),
                                  core_testing::segment_digests(x.data(), x.size()));
    ASSERT_EQ(d->name, kName);
    d->assign();
    EXPECT_TRUE(d->play().empty());
    ASSERT_TRUE(d->s.refuted());
    std::set<std::string> refused;
    if (r.kind == beside::refused_finished) refused.insert(beside_path);
    std::string name = leave_as_the_job(records, cache, *d, refused);
    if (r.kind == beside::finished) {
      ASSERT_EQ(name, numbered(1));
      d->assign();
      EXPECT_TRUE(d->play().empty()) << "nothing of C reaches X's player";
      ASSERT_TRUE(d->s.refuted());
      name = leave_as_the_job(records, cache, *d);
    }
    EXPECT_EQ(name, numbered(2));
    d->fetch_all();
    ASSERT_TRUE(d->s.finished());
    EXPECT_TRUE(d->play() == x);
    EXPECT_TRUE(core_testing::read_file(folder.path() + "/" + numbered(2)) == x);
    EXPECT_TRUE(core_testing::read_file(plain) == a);
    EXPECT_TRUE(core_testing::read_file(beside_path) == beside_before) << "the file beside is untouched";
    std::vector<std::string> expected = {
        kName, numbered(1) + (r.kind == beside::named_partial ? ".core.tmp" : ""), numbered(2)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_names(folder.path()), expected);
  }
}

// Y's partial file (segment 0 verified) stands under the name; X, of the same length and with no
// rid yet, takes it while the index server's answer is pending and fetches the rest. Nothing X
// verified is recorded in Y's file, no peer is told Y's file holds it, and the file is not
// finished; then X's digests refute the file, which is left with Y's segment alone, and X goes on
// in a file of its own.
TEST(CacheIdentity, AFoundFileKeepsNoSegmentOfTheDownloadBeforeTheDigests) {
  const uint64_t kLength = 3ull * kSeg - 1000;
  orvo_testing::temp_folder folder;
  const std::string x = core_testing::random_video(kLength, 41);
  const std::string y = core_testing::random_video(kLength, 42);
  const std::string partial = folder.path() + "/" + kName + ".core.tmp";
  write_partial_of(partial, y, {0});
  const std::string trailer_before = core_testing::parse_trailer(partial);
  core_testing::cache_records records;
  records.track(kName);
  file_manager cache;
  ASSERT_TRUE(start_cache(cache, folder.path(), records.vault));
  const std::string name =
      cache.own_name(kName, video_identity{rid{}, kLength, {}, {}, false}, any_name);
  ASSERT_EQ(name, kName) << "taken by the length";
  download d(records.vault, cache, x, name);
  cache.take_up_file(name);
  d.s.set_found_file(cache.download_file(name) != nullptr);
  d.index.settled = false;  // pending
  d.fetch_all();
  EXPECT_EQ(d.source->runs.front().offset, uint64_t(kSeg)) << "Y's segment 0 is held";
  EXPECT_TRUE(d.s.all_segments_done());
  EXPECT_FALSE(d.s.finished()) << "not finished before the digests";
  EXPECT_EQ(core_testing::parse_trailer(partial), trailer_before) << "nothing of X recorded";
  EXPECT_FALSE(cache.has_data(core_testing::md5_rid(y), kSeg, 0)) << "no peer gets X's bytes as Y's";
  // X's digests come: Y's segment 0 fails them.
  d.known();
  ASSERT_TRUE(d.s.refuted());
  EXPECT_EQ(core_testing::parse_trailer(partial), trailer_before);
  EXPECT_TRUE(core_testing::read_file(partial).compare(0, kSeg, y, 0, kSeg) == 0);
  EXPECT_EQ(leave_as_the_job(records, cache, d), numbered(1));
  d.fetch_all();
  ASSERT_TRUE(d.s.finished());
  EXPECT_TRUE(d.play() == x);
  EXPECT_TRUE(core_testing::read_file(folder.path() + "/" + numbered(1)) == x);
  EXPECT_FALSE(core_testing::exists(folder.path() + "/" + kName)) << "Y's file is not finished";
}

// Runs the job's loop (assign, deliver, the player reads) until the player has the whole video
// and no run is left to give, at most 60 rounds. Returns what the player got.
std::string play_through(download& d) {
  std::string got;
  for (int round = 0; round < 60; ++round) {
    const size_t before = d.source->runs.size();
    d.fetch_all();
    got = d.play();
    if (got == d.video && d.source->runs.size() == before) break;
  }
  return got;
}

// The index server gives the digests of another video: no byte the origin sends meets them. The
// player still gets its video, and the origin is asked for each segment at most 1 + kRefetches
// times as often as in an honest play, not without end.
TEST(CacheIdentity, DigestsThatNoOriginByteMeetsAskTheOriginABoundedNumberOfTimes) {
  const uint64_t kLength = 2ull * kSeg;  // a 4 MB play
  const std::string video = core_testing::random_video(kLength, 21);
  const std::string other = core_testing::random_video(kLength, 22);
  size_t honest_runs = 0;
  for (const bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "honest digests" : "another video's digests");
    orvo_testing::temp_folder folder;
    core_testing::cache_records records;
    file_manager cache;
    ASSERT_TRUE(start_cache(cache, folder.path(), records.vault));
    auto d = take_name_as_the_job(
        records, cache, video, core_testing::md5_rid(video),
        core_testing::segment_digests(honest ? video.data() : other.data(), kLength));
    d->s.scheduler_tick(1000);
    EXPECT_TRUE(play_through(*d) == video) << "the player gets its video";
    const size_t runs = d->source->runs.size();
    if (honest) {
      honest_runs = runs;
      EXPECT_TRUE(d->s.finished());
      continue;
    }
    ASSERT_GT(honest_runs, 0u);
    EXPECT_LE(runs, (1u + scheduler::kRefetches) * honest_runs)
        << "runs asked of the origin: " << runs << ", honest play: " << honest_runs;
    EXPECT_FALSE(d->s.finished()) << "a video that fails its digests is not finished as it";
  }
}

// A restart over a folder of cached videos, a job per play as the engine makes it: the video's
// address at an origin on loopback (the bad server's "file" mode, which answers ranges), the
// index server as the test's stub.
struct restart {
  orvo_testing::temp_folder root;  // what the origin serves
  orvo_testing::temp_folder folder;  // the cache folder
  core_testing::cache_records records;
  node_context node;
  answering_index index;
  orvo_testing::fixture_server origin;
  file_manager cache;

  restart() {
    node.records = &records.vault;
    origin = core_testing::start_bad_server("file", 0, root.path());
  }
  std::string serve(const std::string& path, const std::string& video) {
    std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
    core_testing::write_file(root.path() + path, video);
    return core_testing::url_of(origin, path);
  }
  void cache_file(const std::string& name, const std::string& video) {
    core_testing::write_file(folder.path() + "/" + name, video);
    records.track(name);
  }
  // The job started as add_download starts it, without an engine lock.
  std::shared_ptr<downloader_manager> play(const std::string& address, const std::string& name,
                                           uint32_t identity_wait_ms = 2000) {
    auto job = std::make_shared<downloader_manager>();
    job->attach(name, &node, &cache);
    job->sched().set_index(&index);
    job->set_identity_wait_ms(identity_wait_ms);
    job->start_download(address, nullptr);
    return job;
  }
  // What the job's player reads from 0, the job driven as the heartbeat drives it until the
  // whole video has come or 60 s have passed.
  static std::string read_all(downloader_manager& job, uint64_t length) {
    std::string out;
    std::vector<char> buffer(65536);
    for (uint32_t t = 1000; out.size() < length && t < 61000; t += 20) {
      job.download_tick(t);
      for (int n; out.size() < length;) {
        n = job.read(uint32_t(out.size()), uint32_t(uint64_t(out.size()) >> 32), buffer.data(),
                     int(buffer.size()), 0);
        if (n <= 0) break;
        out.append(buffer.data(), size_t(n));
      }
      if (out.size() < length) platform::Sleep(20);
    }
    return out;
  }
  // The GETs the origin was asked, each as its Range header ("" without one).
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const std::string& line : orvo_testing::read_lines(origin.log)) {
      if (orvo_testing::json_field(line, "request").rfind("GET ", 0) != 0) continue;
      size_t at = line.find("Range:");
      if (at == std::string::npos) {
        out.push_back("");
        continue;
      }
      at += 6;
      if (line[at] == ' ') ++at;
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }
};

// The Range header of the middle kSampleSize bytes of [from, from + span).
std::string sample_range(uint64_t from, uint64_t span) {
  const uint64_t at = from + (span - file_manager::kSampleSize) / 2;
  return "bytes=" + std::to_string(at) + "-" + std::to_string(at + file_manager::kSampleSize - 1);
}

// Two videos of one length and one head, A cached as H.flv and C as H(1).flv (finished, or a
// partial file whose trailer records its first segment), played after a restart while the index
// server is down: each job takes its own video's file, told by a sample that the origin sends
// (from the middle of the video, or of the segment the partial file holds), and its player gets
// exactly its video. The origin is asked for the samples and for what C's partial file lacks.
TEST(CacheIdentity, TwinsOfOneLengthWithoutARidEachTakeTheirOwnFile) {
  const uint64_t kLength = 3ull * kSeg - 1000;
  const std::string a = core_testing::random_video(kLength, 21);
  std::string c = core_testing::random_video(kLength, 22);
  c.replace(0, 65536, a, 0, 65536);  // the same header
  const struct {
    const char* what;
    bool silent;
    bool c_partial;
  } rows[] = {{"finished twins, the index server refused", false, false},
              {"finished twins, the index server never answers", true, false},
              {"C a partial file, the index server refused", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    restart r;
    r.index.settled = !row.silent;
    const std::string address_a = r.serve("/a/v/1.flv", a);
    const std::string address_c = r.serve("/c/v/1.flv", c);
    r.cache_file(kName, a);
    if (row.c_partial) {
      core_testing::write_file(r.root.path() + "/c.bin", c);
      core_testing::trailer_tool({"write", "--file", r.folder.path() + "/" + numbered_name() + ".core.tmp",
                                  "--length", std::to_string(kLength), "--rid",
                                  core_testing::md5_hex(c), "--source", r.root.path() + "/c.bin",
                                  "--done", "0"});
      r.records.track(numbered_name());
    } else {
      r.cache_file(numbered_name(), c);
    }
    ASSERT_TRUE(start_cache(r.cache, r.folder.path(), r.records.vault));
    const struct {
      const std::string& address;
      const std::string& video;
      std::string name;
    } plays[] = {{address_c, c, numbered_name()}, {address_a, a, kName}};
    for (const auto& p : plays) {
      auto job = r.play(p.address, kName, row.silent ? 300 : 2000);
      EXPECT_EQ(job->cache_file_name(), p.name);
      EXPECT_TRUE(restart::read_all(*job, kLength) == p.video) << "the player gets its own video";
    }
    const std::vector<std::string> asked = r.gets();
    if (!row.c_partial) {
      EXPECT_EQ(asked, std::vector<std::string>(2, sample_range(0, kLength)));
    } else {
      ASSERT_GE(asked.size(), 3u);
      EXPECT_EQ(std::set<std::string>(asked.begin(), asked.begin() + 2),
                (std::set<std::string>{sample_range(0, kLength), sample_range(0, kSeg)}));
      EXPECT_EQ(asked.back(), sample_range(0, kLength));
      for (size_t i = 2; i + 1 < asked.size(); ++i) {
        ASSERT_EQ(asked[i].rfind("bytes=", 0), 0u) << asked[i];
        EXPECT_GE(std::stoull(asked[i].substr(6)), uint64_t(kSeg)) << "held bytes asked again";
      }
    }
    EXPECT_TRUE(core_testing::read_file(r.folder.path() + "/" + kName) == a);
    EXPECT_TRUE(core_testing::read_file(r.folder.path() + "/" + numbered_name()) == c);
  }
}

// A scan held back longer than the wait for it (it hashes a large file first), the index server
// answering: the index server is still asked, and the video's own finished file, which the scan
// has not reached, is opened and taken by its rid, not left as another video's; nothing is
// fetched.
TEST(CacheIdentity, AFileTheScanHasNotReachedIsJudgedByItsRid) {
  const std::string name = "f0123456789abcdef0123456789abcde.flv";  // after "e.flv"
  const uint64_t kLength = 3ull * kSeg - 1000;
  const std::string a = core_testing::random_video(kLength, 23);
  restart r;
  const std::string address = r.serve("/a/v/1.flv", a);
  r.cache_file(name, a);
  r.index.answered = true;
  r.index.id = core_testing::md5_rid(a);
  r.index.digests = core_testing::segment_digests(a.data(), a.size());
  core_testing::held_scan hold(r.folder.path());
  ASSERT_TRUE(hold.start(r.cache, r.folder.path(), r.records.vault));
  r.records.track("e.flv");
  {
    auto job = r.play(address, name, 300);
    EXPECT_EQ(job->cache_file_name(), name);
    EXPECT_FALSE(r.cache.scan_finished());
    EXPECT_TRUE(restart::read_all(*job, kLength) == a);
    EXPECT_EQ(r.gets(), std::vector<std::string>{}) << "nothing is fetched";
  }
  EXPECT_TRUE(hold.let_go(r.cache));
  EXPECT_TRUE(core_testing::read_file(r.folder.path() + "/" + name) == a);
}

}  // namespace
