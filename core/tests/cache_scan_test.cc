// The start-up scan of the cache folder: which files it takes, registers, keeps or deletes, bad
// files it must leave alone, and stopping it in the middle of a long hash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cache_fixture.h"
#include "log_capture.h"
#include "cache/partial_file.h"

namespace core_testing {
namespace {

struct scan_folder {
  temp_folder folder;
  cache_records records;
  std::string path(const std::string& name) const { return folder.path() + "/" + name; }
  std::string put(const std::string& name, const std::string& data) {
    write_file(path(name), data);
    return data;
  }
  // A partial file written by the independent tool.
  void partial(const std::string& name, const std::string& source, uint64_t length,
               const std::string& rid_hex, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"write", "--file", path(name), "--length",
                                     std::to_string(length), "--rid", rid_hex};
    if (!source.empty()) {
      args.push_back("--source");
      args.push_back(source);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    trailer_tool(args);
    ASSERT_TRUE(exists(path(name))) << name;
  }
  void scan(file_manager& m) {
    m.set_data_vault(&records.vault);
    m.start(folder.path() + "/");
    ASSERT_TRUE(eventually([&] { return m.scan_finished(); }, 20000));
  }
};

TEST(CacheScan, PreparedFolderTable) {
  scan_folder s;
  const std::string a = s.put("a.flv", random_video(300000, 1));
  s.put("b.txt", "text");
  s.put(".c.flv", random_video(1000, 2));
  std::filesystem::create_directories(s.path("d.flv"));
  const std::string e = random_video(200000, 3);
  s.put("e1.flv", e);
  s.put("e2.flv", e);
  const std::string x = s.put("x.flv", random_video(100000, 4));
  s.put("x(1).flv", random_video(100000, 5));
  s.put("y(1).flv", random_video(100000, 6));
  // p: two recorded segments, the second with a digest of other bytes; its download registered.
  const std::string p = s.put("p.src", random_video(5 * 1048576 + 17, 7));
  const rid p_rid = rid_of_text(0x70);
  s.partial("p.flv.core.tmp", s.path("p.src"), p.size(), p_rid.hex(), {"--done", "0", "--bad", "1"});
  s.records.add("p.flv", p.size());
  s.partial("q.flv.core.tmp", "", 300000, rid_of_text(0x80).hex(), {"--done", "0"});
  s.partial("r.flv.core.tmp", "", 300000, std::string(32, '0'));
  s.records.add("r.flv", 300000);
  const std::string z = s.put("z.flv", random_video(400000, 8));
  s.partial("z.flv.core.tmp", s.path("z.flv"), z.size(), md5_hex(z), {"--done", "0"});
  for (const char* key : {"a.flv", "e1.flv", "e2.flv", "x.flv", "x(1).flv", "y(1).flv", "z.flv",
                          ".c.flv", "d.flv", "q.flv"})
    s.records.track(key);

  file_manager m;
  s.scan(m);
  const std::string dir = s.folder.path() + "/";
  // A numbered finished file is a video of its own, registered under its own name.
  std::vector<std::string> expected = {dir + "a.flv",    dir + "e1.flv",         dir + "e2.flv",
                                       dir + "p.flv",    dir + "p.flv.core.tmp", dir + "x(1).flv",
                                       dir + "x.flv",    dir + "y(1).flv",       dir + "z.flv"};
  EXPECT_EQ(m.paths(), expected);
  EXPECT_EQ(m.file_of(md5_rid(a)), m.file_at(dir + "a.flv"));
  // Two finished copies of one video each stay under their own name, for their own address; a
  // caller by the rid gets the one found first.
  EXPECT_EQ(m.file_of(md5_rid(e)), m.file_at(dir + "e1.flv"));
  ASSERT_NE(m.file_at(dir + "e2.flv"), nullptr);
  EXPECT_NE(m.file_at(dir + "e2.flv"), m.file_at(dir + "e1.flv"));
  EXPECT_EQ(m.file_at(dir + "e2.flv")->current_name(), dir + "e2.flv");
  EXPECT_EQ(m.file_of(md5_rid(x)), m.file_at(dir + "x.flv"));
  EXPECT_EQ(m.file_of(md5_rid(z)), m.file_at(dir + "z.flv"));
  ASSERT_NE(m.file_of(p_rid), nullptr);
  EXPECT_EQ(m.file_of(p_rid), m.file_at(dir + "p.flv"));
  EXPECT_EQ(m.file_of(p_rid)->bitmap(), 1u);  // the altered segment does not count
  EXPECT_EQ(m.file_at(dir + "a.flv")->bitmap(), file::kAllSegments);

  // Finished files are registered under their file names; partial files register nothing.
  for (const char* key : {"a.flv", "e1.flv", "e2.flv", "x.flv", "x(1).flv", "y(1).flv", "z.flv"}) {
    EXPECT_TRUE(s.records.has_status(key)) << key;
    EXPECT_NE(s.records.entry(key), nullptr) << key;
  }
  for (const char* key : {"b.txt", ".c.flv", "d.flv", "q.flv", "p.flv", "r.flv"})
    EXPECT_FALSE(s.records.has_status(key)) << key;
  EXPECT_EQ(s.records.entry("q.flv"), nullptr);
  EXPECT_EQ(s.records.entry("a.flv")->segment_count, 1u);

  // On disk: duplicates and unregistered copies stay, the empty-rid and the superseded partial go.
  for (const char* kept : {"e2.flv", "x(1).flv", "y(1).flv", "q.flv.core.tmp", "p.flv.core.tmp",
                           "z.flv", ".c.flv", "b.txt"})
    EXPECT_TRUE(exists(s.path(kept))) << kept;
  EXPECT_FALSE(exists(s.path("r.flv.core.tmp")));
  EXPECT_FALSE(exists(s.path("z.flv.core.tmp")));
  EXPECT_EQ(read_file(s.path("z.flv")), z);

  // The found partial file reads and takes writes under its finished name.
  std::vector<uint8_t> buffer(100);
  int32_t got = 0;
  std::string name = "p.flv";
  ASSERT_TRUE(m.read(name, rid{}, 5, buffer.data(), 100, got));
  ASSERT_EQ(got, 100);
  EXPECT_EQ(std::memcmp(buffer.data(), p.data() + 5, 100), 0);
  EXPECT_TRUE(m.has_data(p_rid, 0, 0));
  EXPECT_FALSE(m.has_data(p_rid, kSeg, 0));
}

TEST(CacheScan, EmptyFolderAndASecondStart) {
  scan_folder s;
  file_manager m;
  s.scan(m);
  EXPECT_TRUE(m.paths().empty());
  rid out;
  EXPECT_FALSE(m.pick_resource(out));
  temp_folder other;
  write_file(other.path() + "/o.flv", "other");
  m.start(other.path() + "/");
  EXPECT_EQ(m.directory(), s.folder.path() + "/");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(m.paths().empty());
}

// A manager destroyed while it hashes a large file returns at once, without the file.
TEST(CacheScan, DestructionDuringALongHashEndsPromptly) {
  scan_folder s;
  {
    int fd = ::open(s.path("big.flv").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(64) << 30), 0);  // sparse: hashing it takes long
    ::close(fd);
  }
  s.records.track("big.flv");
  auto m = std::make_unique<file_manager>();
  m->set_data_vault(&s.records.vault);
  m->start(s.folder.path() + "/");
  ASSERT_TRUE(eventually([&] { return s.records.has_status("big.flv"); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(m->scan_finished());
  auto start = std::chrono::steady_clock::now();
  m.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Files that are not what their names say: each is left out (or deleted, for an empty rid) with a
// logged line; nothing crashes, hangs or divides by zero.
TEST(CacheScan, BadFilesInTheFolder) {
  scan_folder s;
  log_capture log;
  const std::string rid_hex = rid_of_text(0x90).hex();
  s.put("short.flv.core.tmp", std::string(1895, '#'));
  s.partial("nosig.flv.core.tmp", "", 1000, rid_hex);
  {
    std::string data = read_file(s.path("nosig.flv.core.tmp"));
    data[1000] = 'X';
    write_file(s.path("nosig.flv.core.tmp"), data);
  }
  s.partial("len.flv.core.tmp", "", 1000, rid_hex);
  {
    // The trailer's length field says 2^63.
    std::string data = read_file(s.path("len.flv.core.tmp"));
    for (int i = 0; i < 8; ++i) data[1000 + 32 + i] = i == 7 ? char(0x80) : 0;
    write_file(s.path("len.flv.core.tmp"), data);
  }
  s.partial("len2.flv.core.tmp", "", 1000, rid_hex);
  {
    std::string data = read_file(s.path("len2.flv.core.tmp"));
    data[1000 + 32] = char(0xE9);  // 1001
    write_file(s.path("len2.flv.core.tmp"), data);
  }
  // Torn records: offsets and lengths that point anywhere, and a zero length.
  s.partial("torn.flv.core.tmp", "", 3 * kSeg, rid_hex,
            {"--record", "0:1:" + std::string(32, 'a') + ":9223372036854775808:4294967295",
             "--record", "1:1:" + std::string(32, 'b') + ":2097152:0",
             "--record", "2:7:" + std::string(32, 'c') + ":4194304:4294967295",
             "--record", "63:1:" + std::string(32, 'd') + ":6291455:1"});
  ASSERT_EQ(::mkfifo(s.path("u.flv").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", s.path("v.flv"));
  for (const char* key : {"short.flv", "nosig.flv", "len.flv", "len2.flv", "u.flv", "v.flv"})
    s.records.add(key, 1000);
  s.records.add("torn.flv", 3 * kSeg);

  file_manager m;
  s.scan(m);
  const std::string dir = s.folder.path() + "/";
  // Only the torn one opens (its head is sound), with no segment taken on its records' word.
  EXPECT_EQ(m.paths(),
            (std::vector<std::string>{dir + "torn.flv", dir + "torn.flv.core.tmp"}));
  EXPECT_EQ(m.file_at(dir + "torn.flv")->bitmap(), 0u);
  for (const char* name : {"short.flv.core.tmp", "nosig.flv.core.tmp", "len.flv.core.tmp",
                           "len2.flv.core.tmp", "u.flv", "v.flv"})
    EXPECT_TRUE(exists(s.path(name))) << name;
  EXPECT_TRUE(log.contains(dir + "short.flv.core.tmp has no trailer"));
  EXPECT_TRUE(log.contains(dir + "len.flv.core.tmp has no trailer"));
  EXPECT_TRUE(log.contains(dir + "u.flv is not a regular file"));
  EXPECT_TRUE(log.contains(dir + "v.flv is not a regular file"));
}

// A download that writes while the scan still runs, and a partial file of the same video under
// another name that the scan finds in the middle of it. The scan is held on a large sparse
// finished file that it hashes, and goes on once that file is cut short (its hash then fails).
struct held_scan : scan_folder {
  held_scan() {
    int fd = ::open(path("m.flv").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(64) << 30), 0);
    ::close(fd);
    records.track("m.flv");
  }
  // Returns once the scan has passed every name before "m.flv".
  void start(file_manager& m) {
    m.set_data_vault(&records.vault);
    m.start(folder.path() + "/");
    ASSERT_TRUE(eventually([&] { return records.has_status("m.flv"); }, 20000));
  }
  void let_go(file_manager& m) {
    ASSERT_EQ(::truncate(path("m.flv").c_str(), 0), 0);
    ASSERT_TRUE(eventually([&] { return m.scan_finished(); }, 20000));
  }
};

// Whatever the download's file is (found by the scan, taken up when the download began, or made
// by its first write, with or without its rid yet), every unit it wrote reads back through its
// name, the download is told only of that file's segments, and the finished file holds every
// byte; the other partial file, with more verified segments, takes over none of it and stays on
// disk, serving peers what it holds.
TEST(CacheScan, APartialFileFoundDuringADownloadTakesOverNoneOfIt) {
  struct row {
    const char* what;
    bool on_disk;          // "a.flv.core.tmp" lies in the folder, segment 0 verified
    bool record_at_start;  // else the download registers after the scan left the file out
    bool rid_at_start;     // else the first units go without the rid
  };
  const row rows[] = {
      {"found by the scan", true, true, true},
      {"found by the scan, rid learnt later", true, true, false},
      {"taken up when the download began", true, false, true},
      {"made by the download, rid learnt later", false, true, false},
      {"made by the download with its rid", false, true, true},
  };
  const uint64_t length = 4ull * kSeg;  // 4 segments, 64 units
  const std::string video = random_video(length, 31);
  const rid id = rid_of_text(0xA0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    held_scan s;
    s.put("a.src", video.substr(0, kSeg));
    s.put("z.src", video.substr(0, 3 * kSeg));
    if (r.on_disk)
      s.partial("a.flv.core.tmp", s.path("a.src"), length, id.hex(), {"--done", "0"});
    s.partial("z.flv.core.tmp", s.path("z.src"), length, id.hex(),
              {"--done", "0", "--done", "1", "--done", "2"});
    const std::string z_before = read_file(s.path("z.flv.core.tmp"));
    if (r.record_at_start) s.records.add("a.flv", length);
    s.records.add("z.flv", length);

    file_manager m;
    s.start(m);
    if (!r.record_at_start) s.records.add("a.flv", length);
    // 17 units across segments 2 and 3 (a made file flushes at the 17th), none verified yet.
    const std::vector<size_t> early = unit_range(40, 57);
    ASSERT_TRUE(write_units(m, "a.flv", r.rid_at_start ? id : rid{}, video, early));
    s.let_go(m);

    const std::string back = read_all(m, "a.flv", id, 57ull * kUnit, 40ull * kUnit);
    ASSERT_EQ(back.size(), 17ull * kUnit);
    EXPECT_TRUE(back.compare(0, 17 * kUnit, video, 40 * kUnit, 17 * kUnit) == 0);
    // Units it does not hold read as nothing, never as the zeros of the hole.
    EXPECT_EQ(read_all(m, "a.flv", id, 40ull * kUnit, 39ull * kUnit), "");
    // Only the other file has verified segment 2: the download is not told it holds it, while a
    // peer is, and its read comes from that other file.
    uint8_t digest[16];
    bool recorded = true;
    EXPECT_FALSE(m.holds_segment("a.flv", 2 * kSeg, digest, recorded));
    EXPECT_TRUE(m.has_data(id, 2 * kSeg, 0));
    std::string nobody;
    std::vector<uint8_t> piece(100);
    int32_t got = 0;
    ASSERT_TRUE(m.read(nobody, id, 2 * kSeg + 5, piece.data(), 100, got));
    ASSERT_EQ(got, 100);
    EXPECT_EQ(std::memcmp(piece.data(), video.data() + 2 * kSeg + 5, 100), 0);

    std::vector<size_t> rest = unit_range(0, 40);
    for (size_t u : unit_range(57, 64)) rest.push_back(u);
    ASSERT_TRUE(write_units(m, "a.flv", id, video, rest));
    // Each record is stored by the download's own file (the other file of the rid holds segments
    // 0 to 2 whatever this one records), with the digest it was given.
    uint8_t digests[4][16];
    for (uint32_t i = 0; i < 4; ++i) {
      orvo::md5(video.data() + uint64_t(i) * kSeg, kSeg, digests[i]);
      EXPECT_EQ(m.segment_done("a.flv", id, uint64_t(i) * kSeg, kSeg, digests[i]),
                stream::outcome::stored)
          << i;
      uint8_t held[16] = {};
      bool recorded = false;
      EXPECT_TRUE(m.holds_segment("a.flv", uint64_t(i) * kSeg, held, recorded)) << i;
      EXPECT_TRUE(recorded) << i;
      EXPECT_EQ(std::memcmp(held, digests[i], 16), 0) << i;
    }
    // And in its trailer on disk.
    auto own = std::dynamic_pointer_cast<partial_file>(m.download_file("a.flv"));
    ASSERT_NE(own, nullptr);
    const std::string on_disk = read_file(own->temporary_path());
    ASSERT_EQ(on_disk.size(), length + kTrailer);
    for (uint32_t i = 0; i < 4; ++i) {
      const char* record = on_disk.data() + length + 40 + 29 * i;
      EXPECT_EQ(record[0], 1) << i;
      EXPECT_EQ(std::memcmp(record + 1, digests[i], 16), 0) << i;
    }
    EXPECT_TRUE(m.download_file("a.flv") == m.file_at(s.path("a.flv")));

    std::string name = "a.flv";
    rid done = id;
    m.complete(name, done);
    EXPECT_EQ(name, s.path("a.flv"));
    EXPECT_EQ(done.hex(), id.hex());
    EXPECT_TRUE(read_file(s.path("a.flv")) == video);
    EXPECT_FALSE(exists(s.path("a.flv.core.tmp")));
    EXPECT_FALSE(exists(s.path("z.flv")));
    EXPECT_TRUE(read_file(s.path("z.flv.core.tmp")) == z_before);
  }
}

}  // namespace
}  // namespace core_testing
