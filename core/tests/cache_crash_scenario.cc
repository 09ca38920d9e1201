// The cache files against SIGKILL: engine_play (libcore.so in a process of its own) fetches a
// video from nginx and is killed at chosen moments, then started again on the same folder. No
// finished ".flv" may ever differ from the source; the restarted run must read the source's bytes
// and leave exactly one finished file and no partial one; a further run that adds the video after
// the scan must find that file and fetch nothing. Also: four videos fetched at once by one engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "servers.h"
#include "shared/cache_name.h"
#include "shared/coding.h"

extern char** environ;

namespace core_testing {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kTrailerSize = 1896;

// A child process of ours, killed (and reaped) by the destructor if still running.
class child {
 public:
  child(const std::vector<std::string>& args, const std::string& log,
        const std::string& crash_at = "") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ORVO_CORE_CRASH_AT=", 19) != 0) env_text.emplace_back(*e);
    if (!crash_at.empty()) env_text.push_back("ORVO_CORE_CRASH_AT=" + crash_at);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> owned = args;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Kills with SIGKILL and reaps; false when it had already ended.
  bool kill_now() {
    if (pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return false;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = status;
    return true;
  }
  // Waits for the end (at most timeout_ms); the wait status, or -1 at the deadline.
  int wait(int timeout_ms) {
    if (pid_ <= 0) return status_;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

bool killed_by_sigkill(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

std::vector<std::string> files_ending(const std::string& folder, const std::string& tail) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      out.push_back(entry.path().string());
  }
  return out;
}

bool exists_path(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

uint64_t file_size_or_0(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : uint64_t(size);
}

// The done flags of a partial file's trailer; -1 when it has no sound trailer.
int done_segments(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  uint8_t t[kTrailerSize];
  bool ok = ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= kTrailerSize &&
            ::pread(fd, t, kTrailerSize, st.st_size - off_t(kTrailerSize)) == ssize_t(kTrailerSize);
  ::close(fd);
  if (!ok || t[0] != 0x23 || orvo::DecodeFixed64LE(t + 32) != uint64_t(st.st_size) - kTrailerSize)
    return -1;
  int done = 0;
  for (int i = 0; i < 64; ++i) done += t[40 + i * 29] != 0;
  return done;
}

// The engine's file_manager::kSampleSize: the bytes a video without a rid is told apart by. The
// scenarios see the engine through its exports only, so the number is repeated here; an engine
// whose sample grew would have its sample counted as a fetch below, not a fetch let through.
constexpr uint64_t kSampleSize = 4096;

// Whether an access-log line's Range header ("$http_range" in quotes) is one closed range of at
// most kSampleSize bytes.
bool sample_range(const std::string& line) {
  const std::string head = "\"bytes=";
  const size_t at = line.find(head);
  if (at == std::string::npos) return false;
  const char* p = line.data() + at + head.size();
  const char* end = line.data() + line.size();
  uint64_t first = 0, last = 0;
  auto a = std::from_chars(p, end, first);
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != '-') return false;
  auto b = std::from_chars(a.ptr + 1, end, last);
  if (b.ec != std::errc() || b.ptr == end || *b.ptr != '"') return false;
  return last >= first && last - first < kSampleSize;
}

struct video {
  std::string path;     // under nginx's root
  std::string url_path; // "/s/..." or "/q/..."
  std::string data;
};

// torn_twice: the folder starts with the plain partial file torn (the video's bytes, no trailer, as
// a kill in its making or between the cut and the rename leaves it), then a run is killed at its
// flush.
enum class kill_kind { before_flush, partial_exists, two_segments, crash_point, timed, twice, torn_twice };

struct crash_case {
  std::string label;
  int video;
  kill_kind kind;
  std::string point;  // crash point, or ""
  int ms = 0;         // for timed
};

std::string play_binary() { return ORVO_ENGINE_PLAY; }

// One case: the kill(s), the checks after each, the restart to the end, the further run.
void run_case(const crash_case& c, const video& v, const nginx_server& nginx, const std::string& root,
              std::mutex& report) {
  const std::string dir = root + "/" + c.label;
  const std::string cache = dir + "/cache";
  std::filesystem::create_directories(cache);
  const std::string log = dir + "/play.log";
  auto url = [&](int run) { return nginx.url(v.url_path + "?c=" + c.label + "&r=" + std::to_string(run)); };
  const std::string name = orvo::cache_file_name(url(1));
  const std::string partial = cache + "/" + name + ".core.tmp";
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) { failures.push_back(what); };
  auto check_finished = [&](const char* when) {
    for (const auto& f : files_ending(cache, ".flv"))
      if (read_file(f) != v.data) fail(std::string(when) + ": " + f + " differs from the source");
  };
  auto args = [&](int run, std::vector<std::string> extra) {
    std::vector<std::string> a = {play_binary(), "--folder", cache, "--out",
                                  dir + "/out" + std::to_string(run) + "_", "--timeout", "60"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(url(run));
    return a;
  };
  auto kill_when = [&](child& p, const std::function<bool()>& due, int limit_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    while (clock_type::now() < deadline && p.running()) {
      if (due()) return p.kill_now();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return p.kill_now();
  };

  if (c.kind == kill_kind::torn_twice) {
    write_file(partial, v.data);
  } else {
    child first(args(1, {}), log, c.kind == kill_kind::crash_point ? c.point : "");
    if (!first.started()) fail("engine_play did not start");
    const auto start = clock_type::now();
    switch (c.kind) {
      case kill_kind::before_flush:
        kill_when(first, [&] { return file_size_or_0(dir + "/out1_0") > 0; }, 30000);
        if (exists_path(partial)) fail("the partial file was there before the kill (too late)");
        break;
      case kill_kind::partial_exists:
      case kill_kind::twice:
        if (!kill_when(first, [&] { return exists_path(partial); }, 30000))
          fail("no partial file appeared");
        break;
      case kill_kind::two_segments:
        if (!kill_when(first, [&] { return done_segments(partial) >= 2; }, 30000))
          fail("no two recorded segments");
        break;
      case kill_kind::crash_point:
        if (!killed_by_sigkill(first.wait(60000))) fail("crash point " + c.point + " not reached");
        break;
      case kill_kind::timed:
        kill_when(first, [&] { return clock_type::now() - start >= std::chrono::milliseconds(c.ms); },
                  30000);
        break;
      case kill_kind::torn_twice:
        break;
    }
  }
  check_finished("after the kill");

  if (c.kind == kill_kind::twice || c.kind == kill_kind::torn_twice) {
    child second(args(2, {}), log, "flush");
    int status = second.wait(60000);
    if (status == -1) fail("the second run did not end");
    check_finished("after the second kill");
  }

  {
    child restart(args(3, {}), log);
    int status = restart.wait(60000);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("the restarted run did not finish (status " + std::to_string(status) + ")");
  }
  if (read_file(dir + "/out3_0") != v.data) fail("the restarted run read other bytes");
  const auto finished = files_ending(cache, ".flv");
  if (finished.size() != 1) fail("finished files: " + std::to_string(finished.size()));
  check_finished("after the restart");

  {
    child further(args(4, {"--add-after-scan"}), log);
    int status = further.wait(60000);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("the further run did not finish");
  }
  if (read_file(dir + "/out4_0") != v.data) fail("the further run read other bytes");
  // The further run finds the finished file and fetches nothing. One ranged GET of sample size
  // may still reach the origin: without a rid (v2's index record knows none, and any video's
  // lookup may run out of time on a loaded machine) the engine compares the file's sample with
  // the origin's bytes. Any other GET is a fetch, however short: v2's last segment is 777 bytes.
  const std::string tag = "?c=" + c.label + "&r=4";
  int heads = 0;
  bool sampled = false;
  std::vector<std::string> fetches;
  for (const auto& line : read_lines(nginx.server.log)) {
    if (line.find(tag) == std::string::npos) continue;
    if (line.find("\"HEAD ") != std::string::npos) ++heads;
    if (line.find("\"GET ") == std::string::npos) continue;
    if (!sampled && sample_range(line)) {
      sampled = true;
      continue;
    }
    fetches.push_back(line);
  }
  if (heads < 1) fail("the further run sent no HEAD");
  for (const auto& line : fetches) fail("the further run fetched: " + line);
  // Whatever a kill left, torn or not, the video's own runs took it up or cleared it away.
  for (const auto& f : files_ending(cache, ".core.tmp"))
    fail("a partial file remains: " + f + (done_segments(f) >= 0 ? "" : " (no trailer)"));

  std::lock_guard<std::mutex> lock(report);
  for (const auto& f : failures) ADD_FAILURE() << c.label << ": " << f;
  if (!failures.empty()) ADD_FAILURE() << c.label << " log:\n" << read_file(log);
}

TEST(CacheCrash, KilledAnywhereNoFinishedFileDiffers) {
#ifndef ORVO_CRASH_POINTS_BUILT
  GTEST_SKIP() << "built without ORVO_CRASH_POINTS";
#endif
  nginx_server nginx;
  std::vector<video> videos(2);
  videos[0].path = nginx.root.path() + "/v/k1/v1.flv";
  videos[0].url_path = "/s/k1/v1.flv";
  videos[1].path = nginx.root.path() + "/v/k2/v2.flv";
  videos[1].url_path = "/q/k2/v2.flv";
  ASSERT_TRUE(make_random_file(videos[0].path, 9 * kMiB + 12345, 31));
  ASSERT_TRUE(make_random_file(videos[1].path, 40 * kMiB + 777, 32));
  for (auto& v : videos) v.data = read_file(v.path);
  const media_digests d1 = digests_of(videos[0].path);
  index_fixture index("{\"resources\":[{\"match\":\"/s/k1/v1.flv\",\"body\":" +
                      json_quote(d1.record()) + "},{\"match\":\"/q/k2/v2.flv\",\"body\":" +
                      json_quote("<div id=\"ovdata\">not found</div>") + "}]}");
  setenv("ORVO_CORE_INDEX_SERVER", index.base().c_str(), 1);
  setenv("ORVO_CORE_NAME_SERVER", (index.base() + "/ns?f=").c_str(), 1);
  setenv("ORVO_CORE_STATS_HOST", "127.0.0.9", 1);

  std::vector<crash_case> cases;
  for (int v = 0; v < 2; ++v) {
    const std::string p = "v" + std::to_string(v + 1) + "-";
    cases.push_back({p + "before-flush", v, kill_kind::before_flush, ""});
    cases.push_back({p + "partial", v, kill_kind::partial_exists, ""});
    cases.push_back({p + "two-segments", v, kill_kind::two_segments, ""});
    for (const char* point : {"flush", "segment", "cut", "rename"})
      cases.push_back({p + "at-" + point, v, kill_kind::crash_point, point});
    for (int ms : {600, 1300, 2000, 2700}) cases.push_back({p + "at-" + std::to_string(ms) + "ms", v, kill_kind::timed, "", ms});
    cases.push_back({p + "twice", v, kill_kind::twice, ""});
    cases.push_back({p + "torn-twice", v, kill_kind::torn_twice, ""});
  }
  temp_folder root;
  std::mutex report;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < cases.size();)
        run_case(cases[i], videos[size_t(cases[i].video)], nginx, root.path(), report);
    });
  for (auto& w : workers) w.join();
}

// One engine fetching four videos at once: every finished file equals its source.
TEST(EnginePlay, FourVideosAtOnce) {
  nginx_server nginx;
  index_fixture index("{}");
  setenv("ORVO_CORE_INDEX_SERVER", index.base().c_str(), 1);
  setenv("ORVO_CORE_NAME_SERVER", (index.base() + "/ns?f=").c_str(), 1);
  setenv("ORVO_CORE_STATS_HOST", "127.0.0.9", 1);
  temp_folder work;
  std::vector<std::string> data, args = {play_binary(), "--folder", work.path(), "--out",
                                          work.path() + "/out_", "--timeout", "60"};
  for (int i = 0; i < 4; ++i) {
    const std::string path = nginx.root.path() + "/v/m" + std::to_string(i) + "/clip.flv";
    ASSERT_TRUE(make_random_file(path, 5 * kMiB + 1000 * uint64_t(i), 40 + i));
    data.push_back(read_file(path));
    args.push_back(nginx.url("/q/m" + std::to_string(i) + "/clip.flv"));
  }
  child play(args, work.path() + "/play.log");
  int status = play.wait(60000);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << "\n" << read_file(work.path() + "/play.log");
  for (int i = 0; i < 4; ++i) {
    const std::string url = nginx.url("/q/m" + std::to_string(i) + "/clip.flv");
    EXPECT_EQ(read_file(work.path() + "/" + orvo::cache_file_name(url)), data[size_t(i)]) << i;
    EXPECT_EQ(read_file(work.path() + "/out_" + std::to_string(i)), data[size_t(i)]) << i;
  }
}

}  // namespace
}  // namespace core_testing
