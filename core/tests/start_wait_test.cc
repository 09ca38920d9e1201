// What add_download's caller waits for: the first length answer, and not the wait that tells a
// cached file under the video's name apart from another video's (the index server's rid).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/engine_globals.h"
#include "cache_fixture.h"
#include "core.h"
#include "download/scheduler.h"
#include "servers.h"
#include "shared/cache_name.h"

namespace core_testing {
namespace {

using clock_type = std::chrono::steady_clock;

int64_t elapsed_ms(clock_type::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

// The engine's index server for as long as it lives.
struct scoped_index {
  explicit scoped_index(const std::string& base) : saved(current_hosts()) {
    outside_hosts hosts = saved;
    hosts.index_server = base;
    set_hosts(hosts);
  }
  ~scoped_index() { set_hosts(saved); }
  outside_hosts saved;
};

// A started engine over a cache folder that ends up holding the finished file of a video on
// nginx, and an index server that takes every request and never answers.
struct cached_video {
  cached_video() {
    EXPECT_TRUE(make_random_file(nginx.root.path() + "/v/p/clip.flv", 3 * kSeg - 1000, 17));
    video = read_file(nginx.root.path() + "/v/p/clip.flv");
    engine.set_data_vault(&records.vault);
    EXPECT_TRUE(engine.start((cache.path() + "/").c_str()));
  }
  ~cached_video() { engine.shutdown(); }

  // Plays the video once in full from the origin and lets the player go: its file is finished.
  void fill(const std::string& address) {
    engine.add_download(address.c_str(), name.c_str());
    ASSERT_TRUE(read_whole(address) == video);
    engine.remove_download(address.c_str());
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (!exists(cache.path() + "/" + name) && clock_type::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(cache.path() + "/" + name));
  }
  // As the stream server reads: a read that gives nothing is tried again (for at most 20 s).
  std::string read_whole(const std::string& address) {
    std::string out;
    std::vector<char> buffer(32768);
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (out.size() < video.size() && clock_type::now() < deadline) {
      int n = engine.read(address.c_str(), uint32_t(out.size()), 0, buffer.data(),
                          int(buffer.size()), 0);
      if (n > 0)
        out.append(buffer.data(), size_t(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  nginx_server nginx;
  index_fixture index{"{\"resources\":[{\"match\":\"\",\"stall\":true}]}"};
  scoped_index uses_index{index.base()};
  temp_folder cache;
  cache_records records;
  core engine;
  std::string video;
  const std::string name = orvo::cache_file_name(nginx.url("/v/p/clip.flv"));
};

// The video is cached under its name and asked from another host: which file is its own waits for
// the silent index server (and then its length decides). add_download returns with its HEAD, the
// download not started yet; it starts later from the cached file, which it plays whole.
TEST(StartWait, ACachedVideoWhoseIndexAnswerHangsDoesNotHoldUpTheCaller) {
  cached_video f;
  f.fill(f.nginx.url("/v/p/clip.flv"));
  const std::string again = f.nginx.url("/v/p/clip.flv", "127.0.0.2");
  ASSERT_EQ(orvo::cache_file_name(again), f.name);

  const auto added = clock_type::now();
  f.engine.add_download(again.c_str(), f.name.c_str());
  const int64_t add_ms = elapsed_ms(added);
  std::shared_ptr<downloader_manager> job = f.engine.find_job(again);
  ASSERT_TRUE(job);
  EXPECT_EQ(f.engine.get_length(again.c_str()), 0) << "started within add_download";
  EXPECT_LT(add_ms, int64_t(downloader_manager::kIdentityWaitMs));
  EXPECT_EQ(wait_lines(f.index.server.log, "127.0.0.2", 1), 1) << "the index server was not asked";

  const auto deadline = clock_type::now() + std::chrono::seconds(40);
  while (f.engine.get_length(again.c_str()) == 0 && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(uint64_t(f.engine.get_length(again.c_str())), f.video.size());
  EXPECT_EQ(job->cache_file_name(), f.name);
  const int asked = f.nginx.count("GET /v/p/clip.flv");
  EXPECT_TRUE(f.read_whole(again) == f.video);
  EXPECT_EQ(f.nginx.count("GET /v/p/clip.flv", asked + 1), asked) << "not played from the cache";
}

// A player that leaves during that wait, and the engine's shutdown, end the download's start
// thread at once: neither waits out the index server.
TEST(StartWait, RemovalAndShutdownEndTheWaitForTheIndexServer) {
  cached_video f;
  f.fill(f.nginx.url("/v/p/clip.flv"));
  const std::string left = f.nginx.url("/v/p/clip.flv?left=1", "127.0.0.2");
  const std::string stays = f.nginx.url("/v/p/clip.flv?stays=1", "127.0.0.2");
  f.engine.add_download(left.c_str(), f.name.c_str());
  f.engine.add_download(stays.c_str(), f.name.c_str());
  std::weak_ptr<downloader_manager> gone = f.engine.find_job(left);
  ASSERT_FALSE(gone.expired());
  EXPECT_EQ(f.engine.get_length(left.c_str()), 0);

  auto t0 = clock_type::now();
  f.engine.remove_download(left.c_str());
  while (!gone.expired() && elapsed_ms(t0) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone.expired()) << "the start thread still holds the removed download";
  EXPECT_EQ(f.engine.get_length(stays.c_str()), 0);

  t0 = clock_type::now();
  f.engine.shutdown();
  EXPECT_LT(elapsed_ms(t0), 5000);
  EXPECT_EQ(f.engine.find_job(stays), nullptr);
}

}  // namespace
}  // namespace core_testing
