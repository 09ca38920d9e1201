// The cache files under load, each beside a reference run on the same bytes:
// - 256 MiB written through file_manager::write in 128 KB units by 4 threads (one video each),
//   beside a plain pwrite loop of the same units into pre-sized files;
// - 32 KB reads of a finished file through file_manager::read (one open and close per read),
//   beside a pread loop on one open descriptor;
// - the start-up scan of 1 GiB of finished files (hash and register), beside md5sum of them.
// The page cache is warm for both sides. Median of a few alternating rounds; MB = 10^6 bytes.
// Figures only, there is no target. Usage: cache_io [folder to work in] (default: the temp folder).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datavault/data_vault.h"
#include "cache/file.h"
#include "cache/file_manager.h"
#include "platform/log.h"
#include "base/stru_download_info.h"

// The current environment, handed to posix_spawnp so md5sum runs with this process's variables,
// PATH included.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Each video is written as 67108864 / 131072 = 512 units, so a round makes 2048 write calls across
// the four threads.
constexpr uint32_t kUnit = 131072;
constexpr int kVideos = 4;
// Four videos of 64 MiB make the 268435456 bytes that the write figures are divided by.
constexpr uint64_t kVideoSize = 64ull << 20;
constexpr uint32_t kReadStep = 32768;
// One round reads 1 GiB in 32 KiB steps, which is 32768 reads, or sixteen passes over one 64 MiB
// file.
constexpr uint64_t kReadTotal = 1ull << 30;
constexpr int kScanFiles = 16;
// 16 files of 64 MiB give the 1073741824 bytes that each scan round is measured against.
constexpr uint64_t kScanFileSize = 64ull << 20;
// Five rounds, so the median is the third value after sorting.
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mb_per_s(uint64_t bytes, double seconds) {
  return seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0;
}

// Advances `state` once per 8 bytes and copies only the bytes that remain into the last word, so
// `size` need not be a multiple of 8. `state` carries over between calls, so successive buffers
// differ, and the same seed gives the same bytes on every run.
void fill_random(uint8_t* out, size_t size, uint64_t& state) {
  for (size_t i = 0; i < size; i += 8) {
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out + i, &z, std::min<size_t>(8, size - i));
  }
}

// Returns false so that bool functions can end with `return fail(...)`.
bool fail(const std::string& what) {
  std::fprintf(stderr, "cache_io: %s\n", what.c_str());
  return false;
}

// A failed measurement.
double failed(const std::string& what) {
  fail(what);
  return -1;
}

// A records store whose downloader records (ours, or those the scan registered) are freed with it.
struct records {
  DataVault vault{1};
  std::vector<std::string> keys;

  // When setDownLoader returns false the list has not taken the new record, so it is deleted here.
  // The key is pushed either way, and ~records deletes whatever the list returns for it.
  void add(const std::string& key, uint64_t length) {
    auto* info = new _STRU_DOWNLOAD_INFO;
    file_segment_plan(info, length);
    if (!vault.getHttpDownloaderList()->setDownLoader(key, info)) delete info;
    keys.push_back(key);
  }
  // Each record is taken off the list before it is deleted, so the list never holds a freed
  // pointer. Deleting a null pointer does nothing.
  ~records() {
    for (const auto& key : keys) {
      _STRU_DOWNLOAD_INFO* info = vault.getHttpDownloaderList()->getDownLoader(key);
      vault.getHttpDownloaderList()->delDownLoader(key);
      delete info;
      vault.getDownloadStatusInfo()->DelDownloadStatus(key);
    }
  }
};

// The manager is destroyed before the records it uses.
struct cache {
  records rec;
  file_manager manager;
};

// "%032x" pads the number to 32 hex digits, so each name is 36 characters long and fits the
// 40-byte buffer with its terminator. Adding `i` gives the four videos distinct names.
std::string video_name(int i) {
  char name[40];
  std::snprintf(name, sizeof name, "%032x.flv", 0xC0FFEE00u + unsigned(i));
  return name;
}

// Each video's 16 bytes start 16 higher than the previous video's: i = 0 gives 0x51..0x60 and i =
// 3 gives 0x81..0x90. The four ids never overlap and never wrap past 255.
rid video_rid(int i) {
  rid id;
  for (int b = 0; b < 16; ++b) id.bytes[b] = uint8_t(0x51 + 16 * i + b);
  return id;
}

// Errors are ignored here. A folder that could not be emptied or created shows up later as a
// failed open or write.
void empty_folder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
}

// Polls every millisecond and returns false once ten minutes have passed without the scan
// finishing.
bool wait_scan(file_manager& m) {
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  while (!m.scan_finished()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- write ----

double write_reference(const std::string& folder, const std::vector<std::vector<uint8_t>>& videos) {
  // Every round starts from an empty folder. The files are pre-sized with ftruncate so the timed
  // loop measures only pwrite and not file growth.
  empty_folder(folder);
  std::vector<int> fds;
  for (int i = 0; i < kVideos; ++i) {
    int fd = ::open((folder + video_name(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) fds.push_back(fd);
    // The descriptor is pushed before this check, so on failure every file opened so far is
    // closed, including the current one.
    if (fd < 0 || ::ftruncate(fd, off_t(kVideoSize)) != 0) {
      for (int f : fds) ::close(f);
      return failed("cannot pre-size a file");
    }
  }
  std::atomic<int> errors{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kVideos; ++i)
    threads.emplace_back([&, i] {
      // The offsets run 0, 131072, ... up to 64 MiB. A short write counts as an error, the same as
      // a failed one.
      for (uint64_t at = 0; at < kVideoSize; at += kUnit)
        if (::pwrite(fds[i], videos[i].data() + at, kUnit, off_t(at)) != ssize_t(kUnit)) ++errors;
    });
  for (auto& t : threads) t.join();
  // The clock stops after the join and before the closes, so the cost of closing is not counted.
  const double took = seconds_since(start);
  for (int fd : fds) ::close(fd);
  return errors ? failed("a pwrite failed") : took;
}

// Writes the videos into a fresh cache and completes them; `out` keeps the cache and the finished
// names for the reads.
double write_ours(const std::string& folder, const std::vector<std::vector<uint8_t>>& videos,
                  std::unique_ptr<cache>& out, std::vector<std::string>& finished) {
  // The previous round's cache, manager and then records, is destroyed before its folder is
  // deleted and rebuilt.
  out.reset();
  empty_folder(folder);
  out = std::make_unique<cache>();
  file_manager& m = out->manager;
  // Each video gets a record sized for 64 MiB before the manager is given the vault and started.
  for (int i = 0; i < kVideos; ++i) out->rec.add(video_name(i), kVideoSize);
  m.set_data_vault(&out->rec.vault);
  m.start(folder);
  // The clock starts only after the scan of the empty folder has ended, so the scan is not part of
  // the write figure.
  if (!wait_scan(m)) return failed("the scan of an empty folder did not end");

  std::atomic<int> errors{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kVideos; ++i)
    threads.emplace_back([&, i] {
      std::string name = video_name(i);
      const rid id = video_rid(i);
      // Every unit carries the total length kVideoSize. Any outcome other than stored is counted
      // as a refusal.
      for (uint64_t at = 0; at < kVideoSize; at += kUnit)
        if (m.write(name, id, at, videos[i].data() + at, kUnit, kVideoSize) !=
            stream::outcome::stored)
          ++errors;
    });
  for (auto& t : threads) t.join();
  // The complete calls below fall outside the timed span.
  const double took = seconds_since(start);
  if (errors) return failed("file_manager::write refused " + std::to_string(errors.load()) + " units");

  finished.clear();
  for (int i = 0; i < kVideos; ++i) {
    std::string name = video_name(i);
    rid id = video_rid(i);
    // The videos are completed one at a time, and the first refusal makes the whole round fail.
    if (m.complete(name, id) != stream::outcome::stored)
      return failed("file_manager::complete refused " + name);
    finished.push_back(name);
  }
  return took;
}

// The buffer is one byte larger than the source, so a longer file is caught. For a 64 MiB source,
// a file that is 10 bytes longer fills all 67108865 bytes and `have` no longer matches. The pread
// loop stops at end of file (0) or at an error (-1).
bool same_bytes(const std::string& path, const std::vector<uint8_t>& source) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> got(source.size() + 1);
  size_t have = 0;
  for (ssize_t n; (n = ::pread(fd, got.data() + have, got.size() - have, off_t(have))) > 0;)
    have += size_t(n);
  ::close(fd);
  return have == source.size() && std::memcmp(got.data(), source.data(), have) == 0;
}

// ---- read ----

double read_ours(file_manager& m, std::string name, const rid& id, std::vector<uint8_t>* copy) {
  // With `copy` set, the function makes one untimed-purpose pass of exactly 64 MiB and collects
  // the bytes. Without it, it reads 1 GiB, wrapping at the end of the file: when done reaches
  // 67108864, `at` returns to 0. Only `got` bytes are appended and counted, so a short read shifts
  // the next offset.
  std::vector<uint8_t> buffer(kReadStep);
  const uint64_t total = copy ? kVideoSize : kReadTotal;
  const auto start = Clock::now();
  for (uint64_t done = 0; done < total;) {
    const uint64_t at = done % kVideoSize;
    int32_t got = 0;
    if (!m.read(name, id, at, buffer.data(), kReadStep, got) || got <= 0)
      return failed("file_manager::read gave no bytes at " + std::to_string(at));
    if (copy) copy->insert(copy->end(), buffer.begin(), buffer.begin() + got);
    done += uint64_t(got);
  }
  return seconds_since(start);
}

double read_reference(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("cannot open " + path);
  std::vector<uint8_t> buffer(kReadStep);
  const auto start = Clock::now();
  for (uint64_t done = 0; done < kReadTotal;) {
    // The offset wraps exactly as in read_ours, so both sides read the same 32768 ranges.
    ssize_t got = ::pread(fd, buffer.data(), kReadStep, off_t(done % kVideoSize));
    if (got <= 0) {
      ::close(fd);
      return failed("pread gave no bytes");
    }
    done += uint64_t(got);
  }
  const double took = seconds_since(start);
  ::close(fd);
  return took;
}

// ---- scan ----

bool make_scan_files(const std::string& folder, std::vector<std::string>& names) {
  // Each file is built from 64 random chunks of 1 MiB. The fixed seed makes the contents the same
  // on every run, while the shared `state` makes every chunk different. The files are created once
  // and scanned by every round. Bare names are collected; the callers join them to `folder`.
  empty_folder(folder);
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t state = 0x5CA11ED;
  for (int i = 0; i < kScanFiles; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%032x.flv", 0xF11E5000u + unsigned(i));
    int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot create a file to scan");
    for (uint64_t at = 0; at < kScanFileSize; at += chunk.size()) {
      fill_random(chunk.data(), chunk.size(), state);
      if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
        ::close(fd);
        return fail("cannot write a file to scan");
      }
    }
    ::close(fd);
    names.push_back(name);
  }
  return true;
}

// md5sum of the files; fills path -> digest from its output.
double scan_reference(const std::string& folder, const std::vector<std::string>& names,
                      std::map<std::string, std::string>& digests) {
  // `argv` points into the strings of `args`, so `args` must outlive posix_spawnp.
  std::vector<std::string> args = {"md5sum"};
  for (const auto& name : names) args.push_back(folder + name);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Both pipe ends are close-on-exec, but the dup2 copy on descriptor 1 is not, so stdout is the
  // only write end md5sum keeps. Once the parent closes out[1], the read loop sees end of file
  // when md5sum exits.
  if (::pipe2(out, O_CLOEXEC) != 0) return failed("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  // The timed span includes starting md5sum, reading all of its output and waiting for it to exit.
  const auto start = Clock::now();
  int error = posix_spawnp(&pid, "md5sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error != 0) {
    ::close(out[0]);
    return failed("cannot start md5sum");
  }
  std::string text;
  char buffer[4096];
  // Reads until end of file. Interrupted reads are retried; any other error stops reading, and the
  // exit status then decides the result.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(out[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  const double took = seconds_since(start);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return failed("md5sum failed");
  digests.clear();
  // Each md5sum line is a 32-character digest, two separator characters and then the path, so text
  // from character 34 onward is the key. Lines of 34 characters or fewer, such as an empty last
  // line, are skipped.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.size() > 34) digests[line.substr(34)] = line.substr(0, 32);
    at = end + 1;
  }
  return took;
}

double scan_ours(const std::string& folder, const std::vector<std::string>& names,
                 const std::map<std::string, std::string>& digests) {
  // Every round uses a fresh cache with no records added beforehand; the scan alone fills it.
  cache c;
  // The scan registers every finished file; these are the keys to free afterwards.
  c.rec.keys = names;
  c.manager.set_data_vault(&c.rec.vault);
  // The time runs from start until the scan reports finished, which includes hashing all 1 GiB.
  const auto start = Clock::now();
  c.manager.start(folder);
  if (!wait_scan(c.manager)) return failed("the scan did not end");
  const double took = seconds_since(start);
  // Each file stands under its path with its content digest as rid.
  for (const auto& name : names) {
    // Looked up by full path. The rid in hex must match md5sum's digest for the same path, and a
    // missing file or a missing digest also fails.
    std::shared_ptr<file> f = c.manager.file_at(folder + name);
    auto d = digests.find(folder + name);
    if (!f || d == digests.end() || f->id().hex() != d->second)
      return failed("the scan gave a wrong rid for " + name);
  }
  return took;
}

// The median and the spread of the rounds.
struct spread {
  double median, low, high;
};

// Takes a copy so it can sort it. The median is v[size / 2], which is index 2 of 5, and the upper
// middle value for an even count. An empty list gives zeros.
spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v[v.size() / 2], v.front(), v.back()};
}

// The last column is the median of ours over the median of the reference, or 0 when the reference
// median is 0.
void print_pair(const char* title, const char* ours_label, const std::vector<double>& ours,
                const char* ref_label, const std::vector<double>& ref) {
  const spread o = spread_of(ours), r = spread_of(ref);
  std::printf("%s\n", title);
  std::printf("  %-44s %9.1f MB/s  (rounds %.0f..%.0f)\n", ours_label, o.median, o.low, o.high);
  std::printf("  %-44s %9.1f MB/s  (rounds %.0f..%.0f)  ours/reference %.2f\n", ref_label,
              r.median, r.low, r.high, r.median > 0 ? o.median / r.median : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // The manager's diagnostics would interleave with the table.
  platform::set_log_sink([](platform::LogChannel channel, std::string_view text) {
    if (channel == platform::LogChannel::Stdout) std::fwrite(text.data(), 1, text.size(), stdout);
  });
  // A folder of its own inside the given one, removed at the end.
  const std::string base = ((argc > 1 ? std::filesystem::path(argv[1])
                                      : std::filesystem::temp_directory_path()) /
                            ("orvo-cache-io-" + std::to_string(::getpid())))
                               .string() +
                           "/";
  // The cleanup object is destroyed whenever main returns, including the early `return 1` paths.
  // Removal errors are ignored.
  struct remove_at_end {
    std::string path;
    ~remove_at_end() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{base};
  // Separate subfolders are used for the pwrite reference, the file manager cache and the scan
  // files.
  const std::string plain = base + "plain/", ours = base + "cache/", scan = base + "scan/";

  std::printf("cache_io: warm page cache, median of %d alternating rounds, MB = 10^6 bytes\n",
              kRounds);
  // 256 MiB of random source stays in memory for the whole run, and every round writes the same
  // bytes.
  std::vector<std::vector<uint8_t>> videos(kVideos, std::vector<uint8_t>(kVideoSize));
  uint64_t state = 0xCAC4E10;
  for (auto& v : videos) fill_random(v.data(), v.size(), state);

  // Write.
  std::unique_ptr<cache> held;
  std::vector<std::string> finished;
  std::vector<double> w_ours, w_ref;
  // Each round runs the reference first and then ours. A single failed measurement ends the
  // program with status 1.
  for (int round = 0; round < kRounds; ++round) {
    double r = write_reference(plain, videos);
    double o = write_ours(ours, videos, held, finished);
    if (r < 0 || o < 0) return 1;
    // 268435456 bytes written in 0.1 s gives 268.435456 / 0.1, which is about 2684.4 MB/s.
    w_ref.push_back(mb_per_s(kVideos * kVideoSize, r));
    w_ours.push_back(mb_per_s(kVideos * kVideoSize, o));
  }
  for (int i = 0; i < kVideos; ++i)
    if (finished[i] != ours + video_name(i) || !same_bytes(finished[i], videos[i])) {
      fail("the finished file " + finished[i] + " differs from its source");
      return 1;
    }
  print_pair("write 256 MiB in 128 KB units, 4 threads (one 64 MiB video each)",
             "file_manager::write", w_ours, "pwrite into pre-sized files", w_ref);

  // Read.
  std::vector<uint8_t> copy;
  // One untimed pass through the manager, kept from the last write round, must give back the
  // source bytes before any read is timed.
  if (read_ours(held->manager, finished[0], video_rid(0), &copy) < 0) return 1;
  if (copy != videos[0]) {
    fail("file_manager::read gave other bytes than the source");
    return 1;
  }
  std::vector<double> r_ours, r_ref;
  for (int round = 0; round < kRounds; ++round) {
    double r = read_reference(finished[0]);
    double o = read_ours(held->manager, finished[0], video_rid(0), nullptr);
    if (r < 0 || o < 0) return 1;
    r_ref.push_back(mb_per_s(kReadTotal, r));
    r_ours.push_back(mb_per_s(kReadTotal, o));
  }
  // The write cache is destroyed before the scan phase builds caches of its own.
  held.reset();
  print_pair("read a finished 64 MiB file in 32 KB steps, 1 GiB per round",
             "file_manager::read (open and close per read)", r_ours,
             "pread on one open descriptor", r_ref);

  // Scan.
  std::vector<std::string> names;
  if (!make_scan_files(scan, names)) return 1;
  std::map<std::string, std::string> digests;
  std::vector<double> s_ours, s_ref;
  for (int round = 0; round < kRounds; ++round) {
    double r = scan_reference(scan, names, digests);
    // Ours is skipped when the reference has failed. It is checked against the digests from this
    // round's md5sum.
    double o = r < 0 ? -1 : scan_ours(scan, names, digests);
    if (r < 0 || o < 0) return 1;
    s_ref.push_back(mb_per_s(kScanFiles * kScanFileSize, r));
    s_ours.push_back(mb_per_s(kScanFiles * kScanFileSize, o));
  }
  print_pair("start-up scan of 1 GiB of finished files (16 x 64 MiB)",
             "file_manager scan (hash, register)", s_ours, "md5sum of the same files",
             s_ref);
  return 0;
}
