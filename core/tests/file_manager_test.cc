// The cache file manager's slots and the partial file's life: names, the 16 held units and the
// flush, the trailer (read back by the independent parser), segment records, completion, discard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "cache_fixture.h"
#include "cache/partial_file.h"
#include "shared/cache_name.h"
#include "shared/coding.h"
#include "shared/hex.h"

namespace core_testing {
namespace {

TEST(CacheNames, RecordsKeyTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/c/H.flv", "H.flv"},
      {"/c/H.flv.core.tmp", "H.flv"},
      {"/c/H(2).flv", "H(2).flv"},      // a numbered name is a video of its own
      {"/c/H(1).flv.core.tmp", "H(1).flv"},
      {"/c/(x).flv", "(x).flv"},        // "(" at position 0 stays
      {"/c/.core.tmp", ".core.tmp"},    // ".core.tmp" at position 0 stays
      {"H.flv", "H.flv"},
      {"/a.b(1)/H.flv", "H.flv"},       // only the file name counts
  };
  for (const auto& c : cases) EXPECT_EQ(records_key_of(c.first), c.second) << c.first;
}

TEST(CacheNames, FileSegmentPlanTable) {
  struct row {
    uint64_t length;
    int sources;
    bool ok;
    uint32_t count, size;
  };
  const uint64_t GiB = uint64_t(1) << 30;
  const row rows[] = {
      {5, 0, true, 1, kSeg},
      {104857600, 0, true, 50, kSeg},
      {GiB, 0, true, 64, 16 * 1048576},
      {GiB, 1, true, 64, 16 * 1048576},
      // Two sources would cut 128 segments: grown until 64 hold the video.
      {GiB, 2, true, 64, 16 * 1048576},
      {0, 0, false, 0, 0},
      {274743689217ull, 0, false, 0, 0},  // a segment would not fit 32 bits
  };
  for (const row& r : rows) {
    _STRU_DOWNLOAD_INFO info;
    for (int i = 0; i < r.sources; ++i) info.http_sources.emplace_back(nullptr);
    info.segment_count = 7;
    info.segment_size = 9;
    EXPECT_EQ(file_segment_plan(&info, r.length), r.ok) << r.length;
    EXPECT_EQ(info.segment_count, r.ok ? r.count : 7u) << r.length;
    EXPECT_EQ(info.segment_size, r.ok ? r.size : 9u) << r.length;
  }
}

struct manager_fixture {
  temp_folder folder;
  cache_records records;
  file_manager m;
  manager_fixture() {
    m.set_data_vault(&records.vault);
    m.start(folder.path() + "/");
    EXPECT_TRUE(eventually([&] { return m.scan_finished(); }, 5000));
  }
  std::string path(const std::string& name) const { return folder.path() + "/" + name; }
};

// 16 units stay in memory; the 17th makes "H.flv.core.tmp" of L + 1896 bytes with all 17 units
// and a trailer that the independent parser reads back exactly.
TEST(PartialFile, TheSeventeenthUnitFlushesAFullLengthFileWithItsTrailer) {
  manager_fixture f;
  const std::string video = random_video(40 * kUnit + 1000, 1);
  const std::string name = "H.flv";
  f.records.add(name, video.size());
  const rid id = rid_of_text(0x31);

  ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, 16)));
  EXPECT_TRUE(std::filesystem::is_empty(f.folder.path()));
  // Reads are served from the held units, up to each unit's end.
  std::vector<uint8_t> buffer(3 * kUnit);
  int32_t got = 0;
  std::string n = name;
  ASSERT_TRUE(f.m.read(n, id, 5 * kUnit - 10, buffer.data(), uint32_t(buffer.size()), got));
  ASSERT_EQ(got, 10);
  EXPECT_EQ(std::memcmp(buffer.data(), video.data() + 5 * kUnit - 10, 10), 0);

  std::string caller = name;
  ASSERT_TRUE(stored(f.m.write(caller, id, 16 * kUnit,
                               reinterpret_cast<const uint8_t*>(video.data()) + 16 * kUnit, kUnit,
                               video.size())));
  const std::string tmp = f.path("H.flv.core.tmp");
  EXPECT_EQ(caller, tmp);  // the caller's name becomes the file's full current name
  ASSERT_TRUE(exists(tmp));
  EXPECT_EQ(std::filesystem::file_size(tmp), video.size() + kTrailer);
  const std::string on_disk = read_file(tmp);
  EXPECT_EQ(on_disk.compare(0, 17 * kUnit, video, 0, 17 * kUnit), 0);
  EXPECT_EQ(on_disk.find_first_not_of('\0', 17 * kUnit), video.size());

  std::string parsed = parse_trailer(tmp);
  EXPECT_EQ(json_field(parsed, "signature_ok"), "true") << parsed;
  EXPECT_EQ(json_field(parsed, "rid"), id.hex());
  EXPECT_EQ(json_field(parsed, "length"), std::to_string(video.size()));
  EXPECT_NE(parsed.find("\"records\":[]"), std::string::npos) << parsed;

  // A segment record, then the same again and one past 63: only the first shows.
  ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(17, 41)));
  uint8_t d1[16];
  orvo::md5(video.data() + kSeg, kSeg, d1);
  f.m.segment_done(name, id, kSeg, kSeg, d1);
  const std::string once = read_file(tmp);
  uint8_t other[16] = {9};
  f.m.segment_done(name, id, kSeg, kSeg, other);
  f.m.segment_done(name, id, 64ull * kSeg, kSeg, other);
  EXPECT_EQ(read_file(tmp), once);
  parsed = parse_trailer(tmp);
  EXPECT_NE(parsed.find("\"records\":[" + done_record(1, orvo::hex_lower(d1, 16), kSeg, kSeg) + "]"),
            std::string::npos)
      << parsed;
  EXPECT_TRUE(f.m.has_data(id, kSeg, 0));
  EXPECT_FALSE(f.m.has_data(id, 0, 0));

  // Reads after the flush come from disk, clipped at the length.
  n = name;
  ASSERT_TRUE(f.m.read(n, id, video.size() - 10, buffer.data(), 100, got));
  ASSERT_EQ(got, 10);
  EXPECT_EQ(std::memcmp(buffer.data(), video.data() + video.size() - 10, 10), 0);
  EXPECT_EQ(read_all(f.m, name, id, video.size()), video);
}

// Names taken on disk: the flush and the completion both move on to "(1)".
TEST(PartialFile, TakenNamesGiveNumberedVariants) {
  manager_fixture f;
  const std::string video = random_video(20 * kUnit, 2);
  f.records.add("T.flv", video.size());
  write_file(f.path("T.flv.core.tmp"), "someone else's");
  write_file(f.path("T.flv"), "another finished copy");
  rid id;  // unknown to the index server
  std::string name = "T.flv";
  ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, 20)));
  EXPECT_TRUE(exists(f.path("T(1).flv.core.tmp")));
  EXPECT_EQ(read_file(f.path("T.flv.core.tmp")), "someone else's");

  f.m.complete(name, id);
  EXPECT_EQ(name, f.path("T(1).flv"));
  EXPECT_EQ(read_file(f.path("T(1).flv")), video);  // trailer cut
  EXPECT_FALSE(exists(f.path("T(1).flv.core.tmp")));
  EXPECT_EQ(read_file(f.path("T.flv")), "another finished copy");
  // The unknown video is known by its content, hashed under its final name.
  EXPECT_EQ(id.hex(), md5_hex(video));
  EXPECT_EQ(read_all(f.m, "T(1).flv", id, video.size()), video);
}

// A download already under a numbered name whose own names are taken on disk moves on within the
// same family: "T(2)", never "T(1)(1)", which no later lookup would find again. A restart finds
// the partial file as the video's, and the completion does not nest the number either.
TEST(PartialFile, ANumberedNameMovesOnWithinItsFamily) {
  manager_fixture f;
  const std::string video = random_video(20 * kUnit, 12);
  const rid id = rid_of_text(0x3b);
  f.records.add("T(1).flv", video.size());
  write_file(f.path("T(1).flv.core.tmp"), "someone else's");
  std::string name = "T(1).flv";
  ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, 20)));
  EXPECT_TRUE(exists(f.path("T(2).flv.core.tmp")));
  EXPECT_FALSE(exists(f.path("T(1)(1).flv.core.tmp")));

  {
    cache_records records;
    file_manager restarted;
    restarted.set_data_vault(&records.vault);
    restarted.start(f.folder.path() + "/");
    ASSERT_TRUE(eventually([&] { return restarted.scan_finished(); }, 5000));
    EXPECT_EQ(restarted.own_name("T.flv", video_identity{id, video.size(), {}, {}, false},
                                 [](const std::string&) { return true; }),
              "T(2).flv");
  }

  write_file(f.path("T(1).flv"), "another finished copy");
  rid done = id;
  f.m.complete(name, done);
  EXPECT_EQ(name, f.path("T(2).flv"));
  EXPECT_TRUE(read_file(f.path("T(2).flv")) == video);
  EXPECT_EQ(read_file(f.path("T(1).flv")), "another finished copy");
}

// A partial file on disk with a trailer naming `id` and `length` (no segment recorded).
void write_partial(const std::string& path, const std::string& video, const rid& id) {
  std::string trailer(kTrailer, '\0');
  std::memcpy(&trailer[0], partial_file::kSignature, 16);
  std::memcpy(&trailer[16], id.bytes, 16);
  orvo::EncodeFixed64LE(reinterpret_cast<uint8_t*>(&trailer[32]), video.size());
  write_file(path, video + trailer);
}

// Partial files the scan left out as a download of their name's family starts: one that names no
// video (torn by a kill between the trailer cut and the rename, or in its making; no rid) goes,
// wherever it stands in the family and whether or not a download record let the scan open it; the
// download then takes the plain name and its flush makes the plain partial file. One that names
// another video stays for that video.
TEST(FileManager, ALeftOverPartialFileGoesWhenADownloadOfItsNameStarts) {
  const std::string video = random_video(20 * kUnit, 13);
  const rid id = rid_of_text(0x3c);
  const struct {
    const char* what;
    const char* file;
    bool record_at_scan;
    int content;  // 0 torn (the whole video, no trailer), 1 a trailer without a rid, 2 another video's
    const char* takes;
    bool stays;
  } rows[] = {
      {"torn, numbered", "H(3).flv.core.tmp", false, 0, "H.flv", false},
      {"torn, the plain name", "H.flv.core.tmp", false, 0, "H.flv", false},
      {"torn, its record there at the scan", "H.flv.core.tmp", true, 0, "H.flv", false},
      {"no rid, numbered", "H(2).flv.core.tmp", false, 1, "H.flv", false},
      {"another video's", "H.flv.core.tmp", false, 2, "H(1).flv", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    temp_folder folder;
    const std::string left = folder.path() + "/" + row.file;
    const std::string other = random_video(18 * kUnit, 14);
    if (row.content == 0) write_file(left, video);
    if (row.content == 1) write_partial(left, video, rid{});
    if (row.content == 2) write_partial(left, other, rid_of_text(0x3d));
    const std::string before = read_file(left);
    cache_records records;
    if (row.record_at_scan) records.add(records_key_of(left), video.size());
    file_manager m;
    m.set_data_vault(&records.vault);
    m.start(folder.path() + "/");
    ASSERT_TRUE(eventually([&] { return m.scan_finished(); }, 5000));
    ASSERT_TRUE(exists(left));

    const std::string name =
        m.own_name("H.flv", video_identity{id, video.size(), {}, {}, false},
                   [](const std::string&) { return true; });
    EXPECT_EQ(name, row.takes);
    EXPECT_EQ(exists(left), row.stays);
    if (row.stays) EXPECT_EQ(read_file(left), before);
    records.add(name, video.size());
    ASSERT_TRUE(write_units(m, name, id, video, unit_range(0, 17)));
    EXPECT_TRUE(exists(folder.path() + "/" + name + ".core.tmp"));
    std::vector<std::string> partials;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      partials.push_back(entry.path().filename().string());
    std::sort(partials.begin(), partials.end());
    std::vector<std::string> expected = {name + ".core.tmp"};
    if (row.stays) expected.push_back(row.file);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(partials, expected);
  }
}

// A left-over partial file is judged only once it was read: while it cannot be opened (no
// descriptor left) a download of its name deletes nothing, also not a torn one; once it can be
// read again, a torn one goes and one that names another video stays.
TEST(FileManager, ALeftOverPartialFileThatCannotBeReadNowStays) {
  struct no_descriptors {
    static int open(const char* path, int flags) {
      const std::string p = path;
      if (p.size() > 9 && p.compare(p.size() - 9, 9, ".core.tmp") == 0) {
        errno = EMFILE;
        return -1;
      }
      return ::open(path, flags);
    }
  };
  const std::string video = random_video(20 * kUnit, 15);
  const rid id = rid_of_text(0x3e);
  const struct {
    const char* what;
    bool torn;
  } rows[] = {{"torn", true}, {"another video's", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    temp_folder folder;
    const std::string left = folder.path() + "/H.flv.core.tmp";
    if (row.torn)
      write_file(left, video);
    else
      write_partial(left, random_video(18 * kUnit, 16), rid_of_text(0x3f));
    const std::string before = read_file(left);
    cache_records records;
    file_manager m;
    m.set_data_vault(&records.vault);
    m.start(folder.path() + "/");
    ASSERT_TRUE(eventually([&] { return m.scan_finished(); }, 5000));
    const video_identity identity{id, video.size(), {}, {}, false};
    const auto any = [](const std::string&) { return true; };
    file::set_read_calls(&no_descriptors::open, nullptr);
    m.own_name("H.flv", identity, any);
    file::set_read_calls(nullptr, nullptr);
    ASSERT_TRUE(exists(left)) << "deleted while it could not be read";
    EXPECT_EQ(read_file(left), before);
    m.own_name("H.flv", identity, any);
    EXPECT_EQ(exists(left), !row.torn);
  }
}

// The video's own partial file lies under the plain name, and the scan has not reached it yet (it
// hashes a long file first): the download takes the plain name, whose file it then takes up, not a
// numbered one beside it.
TEST(FileManager, AVideosOwnPartialFileNotScannedYetKeepsItsName) {
  temp_folder folder;
  const std::string hold = folder.path() + "/m.flv";
  {
    int fd = ::open(hold.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(64) << 30), 0);
    ::close(fd);
  }
  const std::string video = random_video(20 * kUnit, 15);
  const rid id = rid_of_text(0x3e);
  write_partial(folder.path() + "/x.flv.core.tmp", video, id);
  cache_records records;
  records.track("m.flv");
  file_manager m;
  m.set_data_vault(&records.vault);
  m.start(folder.path() + "/");
  ASSERT_TRUE(eventually([&] { return records.has_status("m.flv"); }, 20000));
  ASSERT_FALSE(m.scan_finished());

  EXPECT_EQ(m.own_name("x.flv", video_identity{id, video.size(), {}, {}, false},
                       [](const std::string&) { return true; }),
            "x.flv");
  records.add("x.flv", video.size());
  m.take_up_file("x.flv");
  std::shared_ptr<file> taken = m.download_file("x.flv");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->current_name(), folder.path() + "/x.flv.core.tmp");
  m.stop_scan();
}

// A segment checked while the units are still held in memory (the first one, mostly) counts as
// held at once, goes to disk with the trailer at the flush and is kept by a reopened file; units
// dropped before the flush take their segments with them.
TEST(PartialFile, ASegmentCheckedBeforeTheFlushIsRecordedWithTheTrailer) {
  manager_fixture f;
  const std::string video = random_video(40 * kUnit + 1000, 9);
  const std::string name = "E.flv";
  f.records.add(name, video.size());
  const rid id = rid_of_text(0x33);
  ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, 16)));
  uint8_t d0[16];
  orvo::md5(video.data(), kSeg, d0);
  f.m.segment_done(name, id, 0, kSeg, d0);
  EXPECT_TRUE(f.m.has_data(id, 0, 0));
  EXPECT_FALSE(f.m.has_data(id, kSeg, 0));
  EXPECT_TRUE(std::filesystem::is_empty(f.folder.path()));

  ASSERT_TRUE(write_units(f.m, name, id, video, {16}));
  const std::string tmp = f.path("E.flv.core.tmp");
  const std::string parsed = parse_trailer(tmp);
  EXPECT_NE(parsed.find("\"records\":[" + done_record(0, orvo::hex_lower(d0, 16), 0, kSeg) + "]"),
            std::string::npos)
      << parsed;
  EXPECT_TRUE(f.m.has_data(id, 0, 0));

  file_manager reopened;
  reopened.set_data_vault(&f.records.vault);
  reopened.start(f.folder.path() + "/");
  ASSERT_TRUE(eventually([&] { return reopened.scan_finished(); }, 5000));
  EXPECT_TRUE(reopened.has_data(id, 0, 0));
  EXPECT_FALSE(reopened.has_data(id, kSeg, 0));

  const std::string address = "http://127.0.0.1/v/e/clip.flv";
  const std::string dropped = orvo::cache_file_name(address);
  f.records.add(dropped, video.size());
  const rid other = rid_of_text(0x35);
  ASSERT_TRUE(write_units(f.m, dropped, other, video, unit_range(0, 16)));
  f.m.segment_done(dropped, other, 0, kSeg, d0);
  EXPECT_TRUE(f.m.has_data(other, 0, 0));
  f.m.drop_cached_units(dropped);
  EXPECT_FALSE(f.m.has_data(other, 0, 0));
}

// discard deletes a file short of 64 segments and keeps one with all 64 or one that is complete.
TEST(PartialFile, DiscardKeepsOnlyAWholeOrCompleteFile) {
  manager_fixture f;
  uint8_t digest[16] = {1};
  {
    const std::string video = random_video(20 * kUnit, 3);
    f.records.add("a.flv", video.size());
    rid id = rid_of_text(0x41);
    ASSERT_TRUE(write_units(f.m, "a.flv", id, video, unit_range(0, 20)));
    ASSERT_TRUE(exists(f.path("a.flv.core.tmp")));
    f.m.remove("a.flv");  // a bare cache file name, as the download job passes it
    EXPECT_FALSE(exists(f.path("a.flv.core.tmp")));
    EXPECT_TRUE(f.m.paths().empty());
    EXPECT_FALSE(f.m.has_data(id, 0, 0));
    // A late unit of the removed download makes no new file.
    std::string late = "a.flv";
    EXPECT_TRUE(stored(f.m.write(late, id, 0, reinterpret_cast<const uint8_t*>(video.data()),
                                 kUnit, video.size())));
    EXPECT_FALSE(exists(f.path("a.flv.core.tmp")));
    f.m.remove("a.flv");
  }
  {
    // 64 segments, each written and recorded: discard keeps the file.
    const uint64_t length = 64ull * kSeg;
    f.records.add("b.flv", length);
    rid id = rid_of_text(0x51);
    std::string unit(kUnit, 'b');
    for (uint64_t at = 0; at < length; at += kUnit) {
      std::string name = "b.flv";
      ASSERT_TRUE(stored(f.m.write(name, id, at, reinterpret_cast<const uint8_t*>(unit.data()),
                                   kUnit, length)));
    }
    for (uint32_t i = 0; i < 64; ++i)
      ASSERT_TRUE(stored(f.m.segment_done("b.flv", id, uint64_t(i) * kSeg, kSeg, digest)));
    f.m.remove("b.flv");
    EXPECT_TRUE(exists(f.path("b.flv.core.tmp")));
  }
  {
    const std::string video = random_video(18 * kUnit, 4);
    f.records.add("c.flv", video.size());
    rid id = rid_of_text(0x61);
    ASSERT_TRUE(write_units(f.m, "c.flv", id, video, unit_range(0, 18)));
    std::string name = "c.flv";
    f.m.complete(name, id);
    EXPECT_EQ(id.hex(), rid_of_text(0x61).hex());  // a known rid stays
    f.m.remove(name);
    EXPECT_EQ(read_file(f.path("c.flv")), video);
  }
}

// A video of at most 16 units never reaches the disk: completing it renames nothing and an unknown
// one is known by the digest of its units; drop_cached_units frees them and later writes and a
// flush still give the right bytes.
TEST(PartialFile, HeldUnitsCompleteAndDrop) {
  manager_fixture f;
  const std::string small = random_video(3 * kUnit + 5, 5);
  f.records.add("s.flv", small.size());
  rid id;
  ASSERT_TRUE(write_units(f.m, "s.flv", id, small, {2, 0, 1, 3}));
  std::string name = "s.flv";
  f.m.complete(name, id);
  EXPECT_EQ(name, f.path("s.flv"));
  EXPECT_EQ(id.hex(), md5_hex(small));
  EXPECT_TRUE(std::filesystem::is_empty(f.folder.path()));
  EXPECT_EQ(read_all(f.m, "s.flv", id, small.size()), small);

  const std::string address = "http://127.0.0.1/v/d/clip.flv?x=1";
  const std::string cname = orvo::cache_file_name(address);
  const std::string video = random_video(30 * kUnit, 6);
  f.records.add(cname, video.size());
  rid vid = rid_of_text(0x71);
  ASSERT_TRUE(write_units(f.m, cname, vid, video, unit_range(0, 10)));
  f.m.drop_cached_units(cname);
  ASSERT_TRUE(write_units(f.m, cname, vid, video, unit_range(10, 30)));
  const std::string on_disk = read_file(f.path(cname + ".core.tmp"));
  ASSERT_EQ(on_disk.size(), video.size() + kTrailer);
  EXPECT_EQ(on_disk.compare(10 * kUnit, 20 * kUnit, video, 10 * kUnit, 20 * kUnit), 0);

  // Finished on disk and its download record gone (the player left): it still holds and serves
  // every byte to the peers, and nothing past its end.
  ASSERT_TRUE(write_units(f.m, cname, vid, video, unit_range(0, 10)));
  name = cname;
  f.m.complete(name, vid);
  std::unique_ptr<_STRU_DOWNLOAD_INFO> gone(f.records.entry(cname));  // its owner frees it
  f.records.vault.getHttpDownloaderList()->delDownLoader(cname);
  ASSERT_EQ(f.records.entry(cname), nullptr);
  const rid whole = vid;  // as complete() answered it
  for (uint64_t offset : {uint64_t(0), uint64_t(kSeg), uint64_t(video.size() - 1)})
    EXPECT_TRUE(f.m.has_data(whole, uint32_t(offset), uint32_t(offset >> 32))) << offset;
  EXPECT_FALSE(f.m.has_data(whole, uint32_t(video.size()), 0));
  EXPECT_EQ(read_all(f.m, cname, whole, video.size()), video);
}

// A cache file deleted under its download, or its whole folder, is found gone by the next read or
// write: forgotten under every name and the rid, and the next write starts a new file (the folder
// made again) that holds only what is written into it.
TEST(FileManager, ADeletedCacheFileIsForgottenAndTheNextWriteStartsANewOne) {
  const struct {
    const char* what;
    bool folder;   // the whole cache folder goes, else the partial file
    bool by_read;  // a read finds it gone, else a write
  } rows[] = {{"file, read", false, true},
              {"file, write", false, false},
              {"folder, read", true, true},
              {"folder, write", true, false}};
  const std::string video = random_video(40 * kUnit + 1000, 9);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    manager_fixture f;
    const std::string name = "d.flv", tmp = f.path("d.flv.core.tmp");
    f.records.add(name, video.size());
    const rid id = rid_of_text(0x71);
    ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, 21)));
    uint8_t d0[16];
    orvo::md5(video.data(), kSeg, d0);
    ASSERT_TRUE(stored(f.m.segment_done(name, id, 0, kSeg, d0)));
    ASSERT_TRUE(f.m.has_data(id, 0, 0));

    if (r.folder)
      std::filesystem::remove_all(f.folder.path());
    else
      std::filesystem::remove(tmp);
    std::vector<uint8_t> buffer(kUnit);
    int32_t got = -1;
    std::string n = name;
    if (r.by_read) {
      EXPECT_FALSE(f.m.read(n, id, 0, buffer.data(), 100, got));
    } else {
      EXPECT_EQ(f.m.write(n, id, 21ull * kUnit,
                          reinterpret_cast<const uint8_t*>(video.data()) + 21 * kUnit, kUnit,
                          video.size()),
                stream::outcome::lost);
    }
    EXPECT_TRUE(f.m.paths().empty());
    EXPECT_FALSE(f.m.download_file(name));
    EXPECT_FALSE(f.m.file_of(id));
    EXPECT_FALSE(f.m.has_data(id, 0, 0));
    uint8_t digest[16];
    bool recorded = false;
    EXPECT_FALSE(f.m.holds_segment(name, 0, digest, recorded));
    n = name;
    EXPECT_TRUE(f.m.read(n, id, 0, buffer.data(), 100, got));
    EXPECT_EQ(got, 0);

    ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(21, 38)));
    ASSERT_TRUE(exists(tmp));
    EXPECT_TRUE(f.m.download_file(name) == f.m.file_at(tmp));
    EXPECT_EQ(read_all(f.m, name, id, 21ull * kUnit), "");
    const std::string back = read_all(f.m, name, id, 38ull * kUnit, 21ull * kUnit);
    EXPECT_TRUE(back == video.substr(21 * kUnit, 17 * kUnit));
    EXPECT_NE(parse_trailer(tmp).find("\"records\":[]"), std::string::npos);
    EXPECT_FALSE(f.m.has_data(id, 0, 0));
  }
}

// Out of the video, or without a download record: a write is refused.
TEST(PartialFile, AWriteThatCannotBeStoredAnswersNotStored) {
  manager_fixture f;
  const std::string video = random_video(20 * kUnit, 7);
  f.records.add("w.flv", video.size());
  rid id = rid_of_text(0x21);
  std::string name = "w.flv";
  EXPECT_EQ(f.m.write(name, id, video.size() - 10, reinterpret_cast<const uint8_t*>(video.data()),
                      100, video.size()),
            stream::outcome::not_stored);
  const std::string other = random_video(20 * kUnit, 8);
  EXPECT_TRUE(write_units(f.m, "norecord.flv", rid{}, other, unit_range(0, 16)));
  EXPECT_FALSE(write_units(f.m, "norecord.flv", rid{}, other, {16}));
  EXPECT_FALSE(exists(f.path("norecord.flv.core.tmp")));
}

// The disk fills while the held units go out at the 17th: the ones it does not take stay in memory
// and are read from there, no segment record on disk covers them, and once there is room they are
// written before the next unit.
TEST(PartialFile, AHeldUnitTheDiskDoesNotTakeStaysInMemoryUntilItDoes) {
  manager_fixture f;
  const std::string video = random_video(2 * kSeg, 13);
  const std::string name = "full.flv", tmp = f.path("full.flv.core.tmp");
  f.records.add(name, video.size());
  const rid id = rid_of_text(0x81);
  ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, 16)));
  uint8_t d0[16], d1[16];
  orvo::md5(video.data(), kSeg, d0);
  orvo::md5(video.data() + kSeg, kSeg, d1);
  ASSERT_TRUE(stored(f.m.segment_done(name, id, 0, kSeg, d0)));

  full_disk disk(3 * kUnit, video.size());
  EXPECT_FALSE(write_units(f.m, name, id, video, {16}));
  ASSERT_TRUE(exists(tmp));
  auto* partial = dynamic_cast<partial_file*>(f.m.download_file(name).get());
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->units_in_memory(), 13u);
  // Every held byte reads exact (on disk or from memory); the unit not stored reads as nothing.
  EXPECT_TRUE(read_all(f.m, name, id, 16ull * kUnit) == video.substr(0, 16 * kUnit));
  EXPECT_EQ(read_all(f.m, name, id, 17ull * kUnit, 16ull * kUnit), "");
  EXPECT_TRUE(f.m.has_data(id, 0, 0));
  EXPECT_NE(parse_trailer(tmp).find("\"records\":[]"), std::string::npos);
  EXPECT_FALSE(write_units(f.m, name, id, video, {17}));
  EXPECT_EQ(partial->units_in_memory(), 13u);

  disk.room();
  ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(16, 32)));
  EXPECT_EQ(partial->units_in_memory(), 0u);
  EXPECT_EQ(read_file(tmp).compare(0, video.size(), video), 0);
  const std::string record = done_record(0, orvo::hex_lower(d0, 16), 0, kSeg);
  EXPECT_NE(parse_trailer(tmp).find("\"records\":[" + record + "]"), std::string::npos);
  ASSERT_TRUE(stored(f.m.segment_done(name, id, kSeg, kSeg, d1)));
  std::string n = name;
  rid done = id;
  ASSERT_TRUE(stored(f.m.complete(n, done)));
  EXPECT_TRUE(read_file(f.path(name)) == video);
}

// A read that fails for a reason other than a gone file (no descriptor left, the download record
// gone for a while) forgets nothing: the file stays the download's, later reads get its bytes and
// later writes go into it, and the folder keeps one file.
TEST(FileManager, AReadThatFailsForNowForgetsNothing) {
  enum cause { descriptors, record };
  const struct {
    const char* what;
    cause why;
  } rows[] = {{"no descriptor left", descriptors}, {"the download record gone", record}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    manager_fixture f;
    const std::string video = random_video(24 * kUnit, 21);
    const std::string name = "n.flv", tmp = f.path("n.flv.core.tmp");
    f.records.add(name, video.size());
    const rid id = rid_of_text(0x91);
    ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, 20)));
    const std::shared_ptr<file> own = f.m.download_file(name);
    ASSERT_NE(own, nullptr);
    std::vector<uint8_t> buffer(1000);
    int32_t got = 0;
    std::string n = name;
    bool answered = false;
    if (r.why == descriptors) {
      no_descriptor_left none;
      ASSERT_TRUE(none.exhausted());
      answered = f.m.read(n, id, kUnit + 5, buffer.data(), 1000, got);
    } else {
      std::unique_ptr<_STRU_DOWNLOAD_INFO> away(f.records.entry(name));
      f.records.vault.getHttpDownloaderList()->delDownLoader(name);
      answered = f.m.read(n, id, kUnit + 5, buffer.data(), 1000, got);
      ASSERT_TRUE(f.records.vault.getHttpDownloaderList()->setDownLoader(name, away.release()));
    }
    EXPECT_TRUE(answered);
    if (r.why == record) {
      // The file knows which units it holds without the record.
      ASSERT_EQ(got, 1000);
      EXPECT_EQ(std::memcmp(buffer.data(), video.data() + kUnit + 5, 1000), 0);
    } else {
      EXPECT_LE(got, 0);
    }
    EXPECT_EQ(f.m.download_file(name).get(), own.get());
    EXPECT_EQ(f.m.file_at(tmp).get(), own.get());
    EXPECT_TRUE(read_all(f.m, name, id, 20ull * kUnit) == video.substr(0, 20 * kUnit));
    ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(20, 24)));
    EXPECT_EQ(read_file(tmp).compare(0, video.size(), video), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.folder.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A unit of a partial file on a bad place of the disk (EIO at every read) is no longer held, nor
// is its segment, so the download fetches it again; everything else stays. Written again (the
// drive replaces the sector), the file serves and finishes the whole video.
TEST(FileManager, AUnitThatCannotBeReadIsNoLongerHeldAndTheRestStays) {
  manager_fixture f;
  const std::string video = random_video(40 * kUnit + 1000, 23);  // segments of 16, 16, 9 units
  const std::string name = "b.flv", tmp = f.path("b.flv.core.tmp");
  f.records.add(name, video.size());
  const rid id = rid_of_text(0x51);
  ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, unit_count(video.size()))));
  uint8_t d0[16], d1[16];
  orvo::md5(video.data(), kSeg, d0);
  orvo::md5(video.data() + kSeg, kSeg, d1);
  ASSERT_TRUE(stored(f.m.segment_done(name, id, 0, kSeg, d0)));
  ASSERT_TRUE(stored(f.m.segment_done(name, id, kSeg, kSeg, d1)));
  const std::shared_ptr<file> own = f.m.download_file(name);
  ASSERT_NE(own, nullptr);

  const uint64_t bad = kSeg + 3 * kUnit + 10;  // in unit 19, segment 1
  {
    bad_disk disk(bad, bad + 20);
    std::vector<uint8_t> buffer(2 * kUnit);
    int32_t got = -1;
    std::string n = name;
    // From before the bad place: the bytes up to it.
    const uint64_t from = kSeg + 2 * kUnit + 5;
    ASSERT_TRUE(f.m.read(n, id, from, buffer.data(), 2 * kUnit, got));
    ASSERT_EQ(got, int32_t(bad - from));
    EXPECT_EQ(std::memcmp(buffer.data(), video.data() + from, size_t(got)), 0);
    EXPECT_EQ(disk.failures(), 1);
    // Its unit is held no more: no read goes to the disk for it again.
    n = name;
    EXPECT_TRUE(f.m.read(n, id, bad + 100, buffer.data(), 1000, got));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(disk.failures(), 1);
  }
  EXPECT_EQ(f.m.download_file(name).get(), own.get());
  EXPECT_TRUE(f.m.has_data(id, 0, 0));
  EXPECT_FALSE(f.m.has_data(id, kSeg, 0));
  uint8_t digest[16];
  bool recorded = false;
  EXPECT_TRUE(f.m.holds_segment(name, kSeg - 1, digest, recorded));
  EXPECT_FALSE(f.m.holds_segment(name, kSeg, digest, recorded));
  // The trailer forgets the segment too, so a restart does not believe it.
  const std::string parsed = parse_trailer(tmp);
  EXPECT_NE(parsed.find("\"records\":[" + done_record(0, orvo::hex_lower(d0, 16), 0, kSeg) + "]"),
            std::string::npos)
      << parsed;
  EXPECT_TRUE(read_all(f.m, name, id, video.size()) == video.substr(0, 19 * kUnit));
  EXPECT_TRUE(read_all(f.m, name, id, video.size(), 20 * kUnit) == video.substr(20 * kUnit));

  // Fetched again, written over the bad place: the whole video, in its one file.
  {
    bad_disk disk(bad, bad + 20);
    ASSERT_TRUE(write_units(f.m, name, id, video, {19}));
    EXPECT_TRUE(disk.healed());
    ASSERT_TRUE(stored(f.m.segment_done(name, id, kSeg, kSeg, d1)));
    EXPECT_TRUE(f.m.has_data(id, kSeg, 0));
    EXPECT_TRUE(read_all(f.m, name, id, video.size()) == video);
    EXPECT_EQ(disk.failures(), 0);
  }
  std::string n = name;
  rid final_id = id;
  ASSERT_TRUE(stored(f.m.complete(n, final_id)));
  EXPECT_EQ(n, f.path(name));
  EXPECT_TRUE(read_file(f.path(name)) == video);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.folder.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A finished file that cannot be read at some place (by a reader or by the scan's hashing), or a
// file that cannot be opened at all, cannot give its bytes again: the read answers it gone, the
// file is forgotten and deleted, and the download's next write starts a new file under the plain
// name.
TEST(FileManager, AFileThatCannotBeReadForGoodIsForgottenAndDeleted) {
  enum kind { scanned, hashed, completed, partial };
  const struct {
    const char* what;
    kind is;
    const char* unopenable;  // else a bad place in the video
  } rows[] = {{"finished file found by the scan, a bad place", scanned, ""},
              {"finished file found by the scan, cannot be opened", scanned, "/w.flv"},
              {"finished file, a bad place met by the scan", hashed, ""},
              {"partial file finished, a bad place", completed, ""},
              {"partial file, cannot be opened", partial, ".core.tmp"}};
  const std::string video = random_video(40 * kUnit + 1000, 29);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    manager_fixture f;
    const std::string name = "w.flv";
    f.records.add(name, video.size());
    rid id = rid_of_text(0x61);
    ASSERT_TRUE(write_units(f.m, name, id, video, unit_range(0, unit_count(video.size()))));
    if (r.is != partial) {
      std::string n = name;
      ASSERT_TRUE(stored(f.m.complete(n, id)));
    }
    std::unique_ptr<bad_disk> disk;
    auto fail = [&] { disk = std::make_unique<bad_disk>(5 * kUnit, 5 * kUnit + 100, r.unopenable); };
    file_manager again;
    file_manager* m = &f.m;
    if (r.is == scanned || r.is == hashed) {
      if (r.is == hashed) fail();
      again.set_data_vault(&f.records.vault);
      again.start(f.folder.path() + "/");
      ASSERT_TRUE(eventually([&] { return again.scan_finished(); }, 5000));
      m = &again;
    }
    if (r.is != hashed) {
      ASSERT_NE(m->file_at(f.path(name)), nullptr);
      fail();
      std::vector<uint8_t> buffer(1000);
      int32_t got = 0;
      std::string n = name;
      EXPECT_FALSE(m->read(n, id, 5 * kUnit, buffer.data(), 1000, got));
    }
    EXPECT_EQ(disk->failures(), 1);
    disk.reset();
    EXPECT_FALSE(m->download_file(name));
    EXPECT_TRUE(m->paths().empty());
    EXPECT_TRUE(std::filesystem::is_empty(f.folder.path()));
    ASSERT_TRUE(write_units(*m, name, id, video, unit_range(0, 17)));
    const std::string tmp = f.path("w.flv.core.tmp");
    EXPECT_TRUE(exists(tmp));
    EXPECT_TRUE(m->download_file(name) == m->file_at(tmp));
    EXPECT_TRUE(read_all(*m, name, id, video.size()) == video.substr(0, 17 * kUnit));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.folder.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// The slots' lookups: by the rid's first word, a name's own file, failed reads, names, announce.
TEST(FileManager, SlotLookupsTable) {
  temp_folder folder;
  const std::string a = random_video(3 * kUnit, 11), b = random_video(2 * kUnit + 7, 12);
  write_file(folder.path() + "/a.flv", a);
  write_file(folder.path() + "/b.flv", b);
  cache_records records;
  records.track("a.flv");
  records.track("b.flv");
  file_manager m;
  m.set_data_vault(&records.vault);
  uint32_t next = 0;
  m.set_random([&] { return next; });
  rid none;
  EXPECT_FALSE(m.pick_resource(none));
  m.start(folder.path() + "/");
  ASSERT_TRUE(eventually([&] { return m.scan_finished(); }, 5000));

  const rid ra = md5_rid(a), rb = md5_rid(b);
  rid ra_tail = ra;  // same first word, other bytes differ
  for (int i = 4; i < 16; ++i) ra_tail.bytes[i] ^= 0xff;
  rid ra_head = ra;
  ra_head.bytes[0] ^= 1;
  EXPECT_TRUE(m.has_data(ra_tail, 0, 0));
  EXPECT_FALSE(m.has_data(ra_head, 0, 0));
  EXPECT_FALSE(m.has_data(rid{}, 0, 0));

  uint8_t buffer[64];
  int32_t got = -1;
  // A named read is its download's, whatever the rid; a peer's (no name) goes by the rid.
  std::string name = "b.flv";
  ASSERT_TRUE(m.read(name, ra_tail, 10, buffer, 20, got));
  ASSERT_EQ(got, 20);
  EXPECT_EQ(std::memcmp(buffer, b.data() + 10, 20), 0);
  name.clear();
  ASSERT_TRUE(m.read(name, ra_tail, 10, buffer, 20, got));
  ASSERT_EQ(got, 20);
  EXPECT_EQ(std::memcmp(buffer, a.data() + 10, 20), 0);
  name = "b.flv";
  ASSERT_TRUE(m.read(name, rid{}, 10, buffer, 20, got));
  EXPECT_EQ(std::memcmp(buffer, b.data() + 10, 20), 0);
  name = "nothing.flv";
  got = -1;
  EXPECT_TRUE(m.read(name, rid{}, 0, buffer, 20, got));
  EXPECT_EQ(got, 0);

  rid out = rid_of_text(0x11);
  m.resource_id("nothing.flv", out);
  EXPECT_EQ(out.hex(), rid_of_text(0x11).hex());
  m.resource_id("b.flv", out);
  EXPECT_EQ(out.hex(), rb.hex());

  next = 1;
  ASSERT_TRUE(m.pick_resource(out));
  EXPECT_EQ(out.hex(), rb.hex());
  next = 2;  // wraps modulo the table size
  ASSERT_TRUE(m.pick_resource(out));
  EXPECT_EQ(out.hex(), ra.hex());

  // Announce: each once, then again only after more than 1799999 ms.
  ASSERT_TRUE(m.next_announce(1000, out));
  EXPECT_EQ(out.hex(), ra.hex());
  ASSERT_TRUE(m.next_announce(1001, out));
  EXPECT_EQ(out.hex(), rb.hex());
  EXPECT_FALSE(m.next_announce(1000 + 1799999, out));
  ASSERT_TRUE(m.next_announce(1000 + 1800000, out));
  EXPECT_EQ(out.hex(), ra.hex());

  // A file that went from disk: a read by rid fails once and forgets it, then answers 0 bytes.
  std::filesystem::remove(folder.path() + "/a.flv");
  name = "a.flv";
  EXPECT_FALSE(m.read(name, ra, 0, buffer, 20, got));
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(m.read(name, ra, 0, buffer, 20, got));
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(m.has_data(ra, 0, 0));
  EXPECT_EQ(m.paths(), std::vector<std::string>{folder.path() + "/b.flv"});

  // complete of a finished file: its full name and its rid come back; a name that holds no file
  // is not answered by another name's file of the rid.
  name = "whatever.flv";
  rid id = rb;
  EXPECT_EQ(m.complete(name, id), stream::outcome::lost);
  EXPECT_EQ(name, "whatever.flv");
  name = "b.flv";
  id = rid{};
  EXPECT_TRUE(stored(m.complete(name, id)));
  EXPECT_EQ(name, folder.path() + "/b.flv");
  EXPECT_EQ(id.hex(), rb.hex());
  // A finished file takes no bytes, and says so: a download never counts them as its own.
  name = "b.flv";
  const auto* zz = reinterpret_cast<const uint8_t*>("zz");
  EXPECT_EQ(m.write(name, rid{}, 0, zz, 2, b.size()), stream::outcome::not_stored);
  EXPECT_EQ(read_file(folder.path() + "/b.flv"), b);
}

// A download whose first unit is written before its rid is known: the trackers hear of it once
// the rid comes, not never.
TEST(FileManager, ADownloadIsAnnouncedOnceItsRidIsKnown) {
  manager_fixture f;
  const std::string video = random_video(4 * kUnit, 5);
  const std::string name = "late.flv";
  f.records.add(name, video.size());
  const auto* data = reinterpret_cast<const uint8_t*>(video.data());
  std::string n = name;
  ASSERT_TRUE(stored(f.m.write(n, rid{}, 0, data, kUnit, video.size())));
  rid out;
  EXPECT_FALSE(f.m.next_announce(1000, out));
  const rid id = rid_of_text(0x42);
  n = name;
  ASSERT_TRUE(stored(f.m.write(n, id, kUnit, data + kUnit, kUnit, video.size())));
  ASSERT_TRUE(f.m.next_announce(2000, out));
  EXPECT_EQ(out.hex(), id.hex());
  EXPECT_FALSE(f.m.next_announce(3000, out));
}

TEST(FileManager, NamesThatLeaveTheFolderAreRefused) {
  temp_folder folder;
  std::filesystem::create_directories(folder.path() + "/inner");
  cache_records records;
  file_manager m;
  m.set_data_vault(&records.vault);
  m.start(folder.path() + "/inner/");
  rid id;
  for (std::string name : {"../escape.flv", "a/b.flv", "/tmp/x.flv", "..", ""}) {
    records.add(records_key_of(name), 1);
    std::string n = name;
    EXPECT_FALSE(stored(m.write(n, id, 0, reinterpret_cast<const uint8_t*>("x"), 1, 1))) << name;
    uint8_t b;
    int32_t got = -1;
    n = name;
    EXPECT_TRUE(m.read(n, id, 0, &b, 1, got)) << name;
    EXPECT_EQ(got, 0) << name;
  }
  EXPECT_TRUE(m.paths().empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() + "/inner"));
}

}  // namespace
}  // namespace core_testing
