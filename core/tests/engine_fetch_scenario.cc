// The engine fetching videos, through libcore.so's exports only (loaded RTLD_LOCAL from the
// program folder, as the pace controller does), against nginx, the bad server and the index
// server on loopback. Reads are made the way the stream server makes them: 32768 bytes from the
// current position, a 5 ms pause after each 0, the seek flag on the first read after a jump.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core_base.h"
#include "datavault/data_vault.h"
#include "platform/library.h"
#include "servers.h"
#include "shared/md5.h"

namespace core_testing {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1048576;
const char kAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)\r\n";

template <class F>
bool wait_until(F done, int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One engine on a fresh cache folder, its index and name server at `index` (and its statistics
// host a loopback address where nothing listens).
class engine_run {
 public:
  explicit engine_run(const index_fixture& index) {
    setenv("ORVO_CORE_INDEX_SERVER", index.base().c_str(), 1);
    setenv("ORVO_CORE_NAME_SERVER", (index.base() + "/ns?f=").c_str(), 1);
    setenv("ORVO_CORE_STATS_HOST", "127.0.0.9", 1);
    std::string error;
    library_ = platform::load_library("core.dll", &error);
    EXPECT_NE(library_, nullptr) << error;
    if (!library_) return;
    create_ = reinterpret_cast<core_create_fn>(platform::get_proc(library_, "create"));
    destory_ = reinterpret_cast<core_destory_fn>(platform::get_proc(library_, "destory"));
    create_(&engine_, &DataVault::Instance(), nullptr);
    EXPECT_TRUE(engine_ && engine_->start((cache_.path() + "/").c_str()));
  }
  ~engine_run() {
    destroy();
    if (library_) platform::free_library(library_);
  }
  void destroy() {
    if (engine_) destory_(&engine_);
    engine_ = nullptr;
  }

  core_base* operator->() { return engine_; }
  const std::string& cache() const { return cache_.path(); }
  bool has(const std::string& name) const { return std::filesystem::exists(cache() + "/" + name); }

  // Reads [from, to) into out; false when the bytes did not come within the time.
  bool read(const std::string& url, uint64_t from, uint64_t to, std::string& out, bool seek,
            int timeout_ms = 60000) {
    out.clear();
    std::vector<char> buffer(32768);
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (uint64_t at = from; at < to;) {
      int n = engine_->read(url.c_str(), uint32_t(at), uint32_t(at >> 32), buffer.data(),
                            int(buffer.size()), seek ? 1 : 0);
      seek = false;
      if (n <= 0) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      uint64_t take = std::min<uint64_t>(uint64_t(n), to - at);
      out.append(buffer.data(), size_t(take));
      at += take;
    }
    return true;
  }
  bool read_matches(const std::string& url, const std::string& file, uint64_t from, uint64_t to,
                    bool seek) {
    std::string got;
    if (!read(url, from, to, got, seek)) {
      ADD_FAILURE() << "no bytes at " << from + got.size();
      return false;
    }
    return got == file.substr(size_t(from), size_t(to - from));
  }

 private:
  temp_folder cache_;
  void* library_ = nullptr;
  core_create_fn create_ = nullptr;
  core_destory_fn destory_ = nullptr;
  core_base* engine_ = nullptr;
};

std::string resource_answer(const std::string& match, const std::string& body,
                            const std::string& extra = "") {
  return "{\"match\":" + json_quote(match) + ",\"body\":" + json_quote(body) + extra + "}";
}

std::vector<std::string> partial_files(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 9 && name.compare(name.size() - 9, 9, ".core.tmp") == 0) found.push_back(name);
  }
  return found;
}

// A video the index server knows, through nginx at 4 MB/s, read with two jumps and then again.
TEST(EngineFetch, SeeksOnAKnownVideo) {
  nginx_server nginx;
  const std::string path = nginx.root.path() + "/v/k/clip.flv";
  ASSERT_TRUE(make_random_file(path, 24 * kMiB, 11));
  const std::string file = read_file(path);
  const media_digests d = digests_of(path);
  ASSERT_EQ(d.count, 12u);
  index_fixture index("{\"resources\":[" + resource_answer("/s/k/clip.flv", d.record()) + "]}");
  engine_run engine(index);
  const std::string url = nginx.url("/s/k/clip.flv");
  const std::string name = "0123456789abcdef0123456789abcdef.flv";
  engine->add_download(url.c_str(), name.c_str());
  ASSERT_EQ(engine->get_length(url.c_str()), int64_t(file.size()));

  EXPECT_TRUE(engine.read_matches(url, file, 0, 4 * kMiB, true));
  EXPECT_TRUE(engine.read_matches(url, file, 17 * kMiB + 1000, 18 * kMiB + 1000, true));
  EXPECT_GE(nginx.count("\"bytes=17825792-"), 1);
  EXPECT_TRUE(engine.read_matches(url, file, 6 * kMiB, file.size(), true));
  EXPECT_TRUE(engine.read_matches(url, file, 0, file.size(), true));

  // Outside the video, or no room: nothing.
  char buffer[16];
  EXPECT_EQ(engine->read(url.c_str(), uint32_t(file.size()), 0, buffer, sizeof buffer, 1), 0);
  EXPECT_EQ(engine->read(url.c_str(), 0, 0, buffer, -1, 1), 0);

  ASSERT_TRUE(wait_until([&] { return engine.has(name); }, 20000));
  EXPECT_EQ(read_file(engine.cache() + "/" + name), file);
  EXPECT_TRUE(partial_files(engine.cache()).empty());
  status s{};
  EXPECT_TRUE(wait_until(
      [&] {
        engine->get_status(&s);
        return s.total_downloaded == 25165824;
      },
      3000))
      << s.total_downloaded;
  EXPECT_EQ(count_lines(index.server.log, "AddResource"), 0);
  EXPECT_EQ(count_lines(index.server.log, "GetRidByUrl"), 1);
}

// A video the index server does not know, answered 2 s late so that it completes first: it is
// posted once, with every segment's digest.
TEST(EngineFetch, AnUnknownVideoIsPostedOnceComplete) {
  nginx_server nginx;
  const std::string path = nginx.root.path() + "/v/u/clip.flv";
  ASSERT_TRUE(make_flv_file(path));
  const std::string file = read_file(path);
  const media_digests d = digests_of(path);
  index_fixture index("{\"resources\":[" +
                      resource_answer("", "<div id=\"ovdata\">not found</div>", ",\"delay\":2.0") +
                      "]}");
  engine_run engine(index);
  const std::string url = nginx.url("/v/u/clip.flv?from=player");
  const std::string name = "fedcba9876543210fedcba9876543210.flv";
  engine->add_download(url.c_str(), name.c_str());
  EXPECT_TRUE(engine.read_matches(url, file, 0, file.size(), true));
  ASSERT_TRUE(wait_until([&] { return engine.has(name); }, 10000));
  ASSERT_TRUE(wait_until([&] { return count_lines(index.server.log, "AddResource") == 1; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto posts = read_lines(index.server.log);
  int seen = 0;
  for (const auto& line : posts) {
    if (json_field(line, "request") != "POST /AddResource.aspx HTTP/1.1") continue;
    ++seen;
    std::string md5;
    for (const auto& digest : d.md5) md5 += digest;
    const std::string body = "<div id=\"ovdata_in\">rid=" + d.rid + "||flen=" +
                             std::to_string(file.size()) + "||md5=" + md5 +
                             "||scnt=1||url=" + nginx.url("/v/u/clip.flv") + "</div>\r\n\r\n";
    EXPECT_EQ(json_field(line, "raw"),
              "POST /AddResource.aspx HTTP/1.1\r\nAccept: */*\r\n" + std::string(kAgent) +
                  "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: Keep-Alive\r\n\r\n" + body);
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(d.md5.size(), 5u);
}

// One byte flipped in segment 8, with the good file's digests: segment 8 is fetched three times
// and then left; the file is never finished, and nothing is posted.
TEST(EngineFetch, ACorruptedSegmentIsFetchedThreeTimesThenLeft) {
  nginx_server nginx;
  const std::string good_path = nginx.root.path() + "/good.bin";
  ASSERT_TRUE(make_random_file(good_path, 24 * kMiB, 12));
  const uint64_t flipped_at = 8 * 2 * kMiB + 12345;
  ASSERT_TRUE(make_flipped_copy(good_path, nginx.root.path() + "/v/c/clip.flv", flipped_at));
  const std::string good = read_file(good_path);
  const std::string served = read_file(nginx.root.path() + "/v/c/clip.flv");
  const media_digests d = digests_of(good_path);
  index_fixture index("{\"resources\":[" + resource_answer("", d.record()) + "]}");
  engine_run engine(index);
  const std::string url = nginx.url("/s/c/clip.flv");
  const std::string name = "00000000000000000000000000000c0c.flv";
  engine->add_download(url.c_str(), name.c_str());

  // Runs that brought segment 8 to its end (the range ends one byte past it and all of it was
  // sent): each one ends in a check. Mostly a whole run; when a server pause on a busy machine cut
  // a run short, its complete units stay and the run that fetches the rest ends in the check.
  auto checked_runs = [&] {
    const unsigned long long seg8_begin = 16777216, range_end = 18874368;
    int n = 0;
    for (const auto& line : read_lines(nginx.server.log)) {
      unsigned long long first = 0, last = 0, sent = 0;
      const size_t range = line.find("\"bytes=");
      if (range == std::string::npos) continue;
      const size_t after = line.find('"', range + 1);
      // $msec $connection $connection_requests $body_bytes_sent follow the range.
      if (after == std::string::npos ||
          std::sscanf(line.c_str() + range, "\"bytes=%llu-%llu\"", &first, &last) != 2 ||
          std::sscanf(line.c_str() + after + 1, " %*s %*s %*s %llu", &sent) != 1)
        continue;
      if (first >= seg8_begin && last == range_end && sent == last - first + 1) ++n;
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return checked_runs() >= 3; }, 40000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(checked_runs(), 3);

  std::string got;
  ASSERT_TRUE(engine.read(url, 0, good.size(), got, true));
  const size_t seg8 = 16 * kMiB;
  EXPECT_TRUE(got.compare(0, seg8, good, 0, seg8) == 0);
  EXPECT_TRUE(got.compare(seg8, 2 * kMiB, served, seg8, 2 * kMiB) == 0);
  EXPECT_TRUE(got.compare(seg8 + 2 * kMiB, std::string::npos, good, seg8 + 2 * kMiB,
                          std::string::npos) == 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(engine.has(name));
  EXPECT_TRUE(engine.has(name + ".core.tmp"));
  EXPECT_EQ(count_lines(index.server.log, "AddResource"), 0);
}

TEST(EngineFetch, RemovingADownload) {
  nginx_server nginx;
  ASSERT_TRUE(make_random_file(nginx.root.path() + "/v/big/clip.flv", 24 * kMiB, 13));
  ASSERT_TRUE(make_random_file(nginx.root.path() + "/v/small/clip.flv", 3 * kMiB, 14));
  const std::string small = read_file(nginx.root.path() + "/v/small/clip.flv");
  index_fixture index("{}");
  engine_run engine(index);

  // An unfinished one: its partial file goes and nginx hears no more of it.
  const std::string big = nginx.url("/s/big/clip.flv");
  const std::string big_name = "1111111111111111111111111111111a.flv";
  engine->add_download(big.c_str(), big_name.c_str());
  std::string got;
  // Past the 16 units that a new download holds in memory, so that its partial file exists.
  ASSERT_TRUE(engine.read(big, 0, 3 * kMiB, got, true));
  EXPECT_TRUE(engine.has(big_name + ".core.tmp"));
  EXPECT_EQ(engine->remove_download(big.c_str()), 0);
  EXPECT_FALSE(engine.has(big_name + ".core.tmp"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t lines = read_lines(nginx.server.log).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(read_lines(nginx.server.log).size(), lines);
  EXPECT_TRUE(partial_files(engine.cache()).empty());

  // A finished one keeps its file.
  const std::string url = nginx.url("/v/small/clip.flv");
  const std::string name = "2222222222222222222222222222222b.flv";
  engine->add_download(url.c_str(), name.c_str());
  EXPECT_TRUE(engine.read_matches(url, small, 0, small.size(), true));
  ASSERT_TRUE(wait_until([&] { return engine.has(name); }, 5000));
  EXPECT_EQ(engine->remove_download(url.c_str()), 0);
  EXPECT_TRUE(engine.has(name));
  EXPECT_EQ(read_file(engine.cache() + "/" + name), small);
}

// Through "/r/": the first Range request gets nginx's 302 on 127.0.0.1; that Range and every later
// one go to 127.0.0.2.
TEST(EngineFetch, ARedirectedVideo) {
  nginx_server nginx;
  ASSERT_TRUE(make_random_file(nginx.root.path() + "/v/r/clip.flv", 5 * kMiB, 15));
  const std::string file = read_file(nginx.root.path() + "/v/r/clip.flv");
  index_fixture index("{}");
  engine_run engine(index);
  const std::string url = nginx.url("/r/r/clip.flv");
  engine->add_download(url.c_str(), "3333333333333333333333333333333c.flv");
  EXPECT_TRUE(engine.read_matches(url, file, 0, file.size(), true));
  std::vector<std::string> gets;
  for (const auto& line : read_lines(nginx.server.log))
    if (line.find("\"GET ") != std::string::npos) gets.push_back(line);
  // The one read that seeks: when it comes while the first run still waits for its answer, that
  // run starts over and asks the origin once more, with the same range.
  size_t redirects = 0;
  while (redirects < gets.size() &&
         gets[redirects].rfind("127.0.0.1 \"GET /r/r/clip.flv HTTP/1.1\" 302 \"bytes=0-2097152\"",
                               0) == 0)
    ++redirects;
  ASSERT_GE(redirects, 1u) << (gets.empty() ? "no GET" : gets[0]);
  EXPECT_LE(redirects, 2u);
  ASSERT_GE(gets.size(), redirects + 3);  // three segments
  EXPECT_EQ(gets[redirects].rfind("127.0.0.2 \"GET /v/r/clip.flv HTTP/1.1\" 206 \"bytes=0-2097152\"",
                                  0), 0u)
      << gets[redirects];
  for (size_t i = redirects + 1; i < gets.size(); ++i)
    EXPECT_EQ(gets[i].rfind("127.0.0.2 \"GET /v/r/clip.flv HTTP/1.1\" 206", 0), 0u) << gets[i];
}

// Servers that break a run once, and one that closes kept-alive connections: every byte arrives.
TEST(EngineFetch, ServersThatBreakRunsStillDeliverEveryByte) {
  temp_folder root;
  const std::string file_path = root.path() + "/v/a/x.flv";
  ASSERT_TRUE(make_random_file(file_path, 5 * kMiB, 16));
  const std::string file = read_file(file_path);
  fixture_server bad = start_bad_server("file", 0, root.path());
  nginx_server nginx;
  std::filesystem::copy_file(file_path, nginx.root.path() + "/v/x.flv");
  index_fixture index("{}");
  engine_run engine(index);

  const char* modes[] = {"midreset", "eof", "splithead", "slowfirst"};
  std::vector<std::string> urls;
  for (const char* mode : modes) {
    urls.push_back(url_of(bad, "/" + std::string(mode) + "/v/a/x.flv"));
    std::string name = std::string(32 - std::strlen(mode), '0') + mode + ".flv";
    engine->add_download(urls.back().c_str(), name.c_str());
  }
  const std::string kept = nginx.url("/v/x.flv", "127.0.0.3");
  engine->add_download(kept.c_str(), "44444444444444444444444444444444.flv");
  // Without the seek flag, so that no run is restarted on purpose.
  for (size_t i = 0; i < urls.size(); ++i)
    EXPECT_TRUE(engine.read_matches(urls[i], file, 0, file.size(), false)) << modes[i];
  EXPECT_TRUE(engine.read_matches(kept, file, 0, file.size(), false));

  // No failed run on the closing server: each request starts without the pause that follows a
  // failure. (The idle time between one request's end and the next one's start, so that a slow
  // transfer on a busy machine does not count.)
  std::vector<std::pair<double, double>> runs;  // start, end
  for (const auto& line : read_lines(nginx.server.log)) {
    if (line.find("\"GET /v/x.flv") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind('"') + 1));
    double msec = 0, request_time = 0;
    std::string connection, number, bytes;
    fields >> msec >> connection >> number >> bytes >> request_time;
    runs.emplace_back(msec - request_time, msec);
  }
  ASSERT_EQ(runs.size(), 3u);
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_LT(runs[i].first - runs[i - 1].second, 0.9);
  EXPECT_GE(nginx.count("127.0.0.3 \"GET /v/x.flv HTTP/1.1\" 206", 3), 3);
}

// Answers that do not fit the run write nothing at a wrong offset, and the retries come at least
// a second apart.
TEST(EngineFetch, AnswersThatDoNotFitAreRetriedASecondApart) {
  temp_folder root;
  const std::string file_path = root.path() + "/v/a/x.flv";
  ASSERT_TRUE(make_random_file(file_path, 5 * kMiB, 17));
  const std::string file = read_file(file_path);
  fixture_server bad = start_bad_server("file", 0, root.path());
  index_fixture index("{}");
  engine_run engine(index);
  const char* modes[] = {"notfound", "foreign", "range200"};
  for (const char* mode : modes) {
    std::string url = url_of(bad, "/" + std::string(mode) + "/v/a/x.flv");
    std::string name = std::string(32 - std::strlen(mode), '0') + mode + ".flv";
    engine->add_download(url.c_str(), name.c_str());
  }
  // Each GET of a mode: its time and whether it was refused (the 200 to a run from 0 is not).
  auto gets_of = [&](const std::string& mode) {
    std::vector<std::pair<double, bool>> gets;
    for (const auto& line : read_lines(bad.log))
      if (json_field(line, "request").rfind("GET /" + mode + "/", 0) == 0)
        gets.emplace_back(std::stod(json_field(line, "t")),
                          mode != "range200" || line.find("\"Range:bytes=0-") == std::string::npos);
    return gets;
  };
  // On a loaded machine a request may go unanswered within the engine's patience, and each
  // failure costs a second's pause: the engine's own count of stored bytes says when the first
  // segment is in (only "range200" can store any), and the log when every mode was retried.
  status s{};
  const bool settled = wait_until(
      [&] {
        engine->get_status(&s);
        for (const char* mode : modes)
          if (gets_of(mode).size() < 3) return false;
        return s.total_downloaded >= 2 * kMiB;
      },
      60000);
  EXPECT_TRUE(settled) << s.total_downloaded;
  for (const char* mode : modes) {
    const std::string url = url_of(bad, "/" + std::string(mode) + "/v/a/x.flv");
    std::vector<char> buffer(32768);
    uint64_t served = 0;
    for (uint64_t at = 0; at < file.size();) {
      int n = engine->read(url.c_str(), uint32_t(at), 0, buffer.data(), int(buffer.size()), 0);
      if (n <= 0) {
        at += buffer.size();
        continue;
      }
      ASSERT_EQ(std::memcmp(buffer.data(), file.data() + at, size_t(n)), 0) << mode << " " << at;
      served += uint64_t(n);
      at += uint64_t(n);
    }
    // A 200 serves a run from 0: the first segment, and only that.
    EXPECT_EQ(served, std::string(mode) == "range200" ? 2 * kMiB : 0u) << mode;
    // Every request after a refused answer comes a second later or more.
    const std::vector<std::pair<double, bool>> gets = gets_of(mode);
    ASSERT_GE(gets.size(), 3u) << mode;
    // The server's times are the kernel's, of each request's arrival, so a busy machine cannot
    // make a gap look shorter than the engine's pause.
    for (size_t i = 1; i < gets.size(); ++i) {
      if (gets[i - 1].second) {
        EXPECT_GE(gets[i].first - gets[i - 1].first, 0.98) << mode << " " << i;
      }
    }
  }
}

// Videos whose HEAD gets no length: add_download returns after the first answer, the engine goes
// on asking once a second, remove_download ends that at once, and the engine is destroyed promptly
// while it still asks for another.
TEST(EngineFetch, AVideoWithoutALengthIsAskedOnceASecondUntilRemoved) {
  fixture_server bad = start_bad_server();
  index_fixture index("{}");
  engine_run engine(index);
  const std::string removed = url_of(bad, "/denied/a.flv");
  const std::string kept = url_of(bad, "/zero/b.flv");
  auto heads = [&](const std::string& path) {
    std::vector<double> times;
    for (const auto& line : read_lines(bad.log))
      if (json_field(line, "request") == "HEAD " + path + " HTTP/1.1")
        times.push_back(std::stod(json_field(line, "t")));
    return times;
  };
  auto start = clock_type::now();
  engine->add_download(removed.c_str(), "6666666666666666666666666666666a.flv");
  engine->add_download(kept.c_str(), "6666666666666666666666666666666b.flv");
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(engine->get_length(removed.c_str()), 0);

  ASSERT_TRUE(wait_until([&] { return heads("/denied/a.flv").size() >= 4; }, 10000));
  EXPECT_EQ(engine->remove_download(removed.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A second apart, as far as the server's own times show it on a busy machine: no two close
  // together, and on average a second or more.
  const std::vector<double> asked = heads("/denied/a.flv");
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 0.5) << i;
  EXPECT_GE(asked.back() - asked.front(), 0.95 * double(asked.size() - 1));
  // The other video is still asked; a machine busy with other tests may run the engine's second
  // late, so two more questions are awaited rather than counted in a fixed span.
  const size_t kept_before = heads("/zero/b.flv").size();
  EXPECT_TRUE(wait_until([&] { return heads("/zero/b.flv").size() >= kept_before + 2; }, 6000));
  EXPECT_EQ(heads("/denied/a.flv").size(), asked.size());
  EXPECT_EQ(engine->get_length(kept.c_str()), 0);

  // Promptly: a busy machine has taken 3.6 s here, a wait for a request's time-out takes 10 s.
  start = clock_type::now();
  engine.destroy();
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(6));
}

// The index server never answers the post: the engine goes on serving and is destroyed promptly.
TEST(EngineFetch, AStalledPostHoldsNothingUp) {
  nginx_server nginx;
  ASSERT_TRUE(make_random_file(nginx.root.path() + "/v/p/clip.flv", 3 * kMiB, 18));
  const std::string file = read_file(nginx.root.path() + "/v/p/clip.flv");
  index_fixture index("{\"resources\":[" +
                      resource_answer("", "<div id=\"ovdata\">not found</div>") +
                      "],\"add\":{\"stall\":true}}");
  engine_run engine(index);
  const std::string url = nginx.url("/v/p/clip.flv");
  engine->add_download(url.c_str(), "5555555555555555555555555555555d.flv");
  EXPECT_TRUE(engine.read_matches(url, file, 0, file.size(), true));
  ASSERT_TRUE(wait_until([&] { return count_lines(index.server.log, "AddResource") == 1; }, 10000));
  auto start = clock_type::now();
  for (int i = 0; i < 50; ++i) {
    status s{};
    engine->get_status(&s);
    std::string got;
    ASSERT_TRUE(engine.read(url, uint64_t(i) * 1000, uint64_t(i) * 1000 + 100, got, false, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
  start = clock_type::now();
  engine.destroy();
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace core_testing
