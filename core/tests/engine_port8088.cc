// The engine through its exports only: libcore.so from the program folder, loaded RTLD_LOCAL as the
// pace controller does, on the process's records singleton.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core_base.h"
#include "datavault/data_vault.h"
#include "log_capture.h"
#include "platform/library.h"
#include "servers.h"
#include "base/stru_download_info.h"

namespace core_testing {
namespace {

// Counts status callbacks and keeps the last one. Every member takes the mutex, so the test thread
// can poll calls() and last() while on_status is being called.
class counting_view : public IStatusView {
 public:
  void on_status(status s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    last_ = s;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  status last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  // Waits (at most 5 s) for a status that satisfies `wanted`.
  template <class F>
  bool wait_for(F wanted) {
    // 500 polls of 10 ms give the 5 s limit. Only the latest status is tested, so a status that
    // matched but was replaced between two polls is missed.
    for (int i = 0; i < 500; ++i) {
      if (calls() > 0 && wanted(last())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  int calls_ = 0;
  status last_{};
};

// Loads the engine library and looks up its two exports. If loading fails, the EXPECT records the
// error and both function pointers stay null, which each test checks with an ASSERT before calling
// them.
struct engine_library {
  void* handle = nullptr;
  core_create_fn create = nullptr;
  core_destory_fn destory = nullptr;

  engine_library() {
    std::string error;
    handle = platform::load_library("core.dll", &error);
    EXPECT_NE(handle, nullptr) << error;
    if (!handle) return;
    create = reinterpret_cast<core_create_fn>(platform::get_proc(handle, "create"));
    destory = reinterpret_cast<core_destory_fn>(platform::get_proc(handle, "destory"));
  }
  // The library is freed only if it was loaded.
  ~engine_library() {
    if (handle) platform::free_library(handle);
  }
};

// Reports whether a UDP socket can bind the port on any local address. A failed bind, for any
// reason, counts as taken.
bool udp_port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

const std::string kHexA = "0123456789abcdef0123456789abcdef";
const std::string kHexB = "fedcba9876543210fedcba9876543210";

TEST(EngineScenario, ThroughTheExports) {
  setenv("ORVO_CORE_STATS_HOST", "127.0.0.1", 1);
  setenv("ORVO_CORE_INDEX_SERVER", "http://127.0.0.1:1", 1);
  nginx_server nginx;
  fixture_server stats = start_stats_server(8088);
  // The scenario needs the stats fixture on exactly this port, and stops here if it got another.
  ASSERT_EQ(stats.port, 8088);
  engine_library lib;
  ASSERT_TRUE(lib.create && lib.destory);
  log_capture log;
  temp_folder cache;
  DataVault& records = DataVault::Instance();

  // 1. create and start
  core_base* engine = nullptr;
  int context = 0;
  // create answers the context pointer's address as a 64-bit integer.
  EXPECT_EQ(lib.create(&engine, &records, &context), int64_t(reinterpret_cast<intptr_t>(&context)));
  ASSERT_NE(engine, nullptr);
  counting_view view;
  engine->set_status_view(&view);
  ASSERT_TRUE(engine->start((cache.path() + "/").c_str()));
  // A second start on an engine that is already running is refused.
  EXPECT_FALSE(engine->start((cache.path() + "/").c_str()));

  // 2. the UDP port
  int ip = -1;
  short port = 0;
  engine->get_address(&ip, &port);
  EXPECT_GE(uint16_t(port), 35681);
  // The engine's port is bound, so the probe's bind must fail.
  EXPECT_FALSE(udp_port_free(uint16_t(port)));
  core_base* second = nullptr;
  // A second engine with a null context, the same store and the same cache folder must bind a
  // different port. It is destroyed at once.
  lib.create(&second, &records, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->start((cache.path() + "/").c_str()));
  short second_port = 0;
  second->get_address(&ip, &second_port);
  EXPECT_GE(uint16_t(second_port), 35681);
  EXPECT_NE(second_port, port);
  lib.destory(&second);

  // 3. the first download
  const std::string a = nginx.url("/v/abc/clip.flv?k=1");
  engine->add_download(a.c_str(), (kHexA + ".flv").c_str());
  // 104857600 is 50 segments of 2097152 bytes each (50 × 2097152), which matches the record
  // checked below.
  EXPECT_EQ(engine->get_length(a.c_str()), 104857600);
  auto* info_a = records.getHttpDownloaderList()->getDownLoader(kHexA + ".flv");
  ASSERT_NE(info_a, nullptr);
  EXPECT_EQ(info_a->http_sources.size(), 1u);
  EXPECT_EQ(info_a->segment_count, 50u);
  EXPECT_EQ(info_a->segment_size, 2097152u);
  EXPECT_NE(records.getDownloadStatusInfo()->GetDownloadStatus(kHexA + ".flv"), nullptr);

  // 4. the same address again changes nothing; another query is another download
  engine->add_download(a.c_str(), (kHexA + ".flv").c_str());
  const std::string b = nginx.url("/v/abc/clip.flv?k=2");
  engine->add_download(b.c_str(), (kHexB + ".flv").c_str());
  EXPECT_EQ(engine->get_length(b.c_str()), 104857600);
  // Each query's HEAD appears once in the server log, so repeating the first address sent no
  // second request.
  EXPECT_EQ(nginx.count("\"HEAD /v/abc/clip.flv?k=2 HTTP/1.1\""), 1);
  EXPECT_EQ(nginx.count("\"HEAD /v/abc/clip.flv?k=1 HTTP/1.1\""), 1);
  EXPECT_NE(records.getHttpDownloaderList()->getDownLoader(kHexB + ".flv"), nullptr);
  EXPECT_NE(records.getDownloadStatusInfo()->GetDownloadStatus(kHexB + ".flv"), nullptr);

  // 5. a second running download under the first one's cache file name takes a numbered file of
  // its own, with its own records
  const std::string c = nginx.url("/v/abc/clip.flv", "127.0.0.2");
  // The name holds the first one's file: the engine tells the two apart on a thread of its own
  // and answers the length once the download has started.
  engine->add_download(c.c_str(), (kHexA + ".flv").c_str());
  // Polls up to 1000 times every 10 ms (10 s), because the length stays 0 until the engine has set
  // up the numbered download.
  for (int i = 0; i < 1000 && engine->get_length(c.c_str()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(engine->get_length(c.c_str()), 104857600);
  EXPECT_TRUE(log.contains("takes the cache file name " + kHexA + "(1).flv"));
  // The first download's record is the same object as before and is left unchanged.
  EXPECT_EQ(records.getHttpDownloaderList()->getDownLoader(kHexA + ".flv"), info_a);
  EXPECT_EQ(info_a->http_sources.size(), 1u);
  EXPECT_EQ(info_a->segment_size, 2097152u);
  auto* info_c = records.getHttpDownloaderList()->getDownLoader(kHexA + "(1).flv");
  ASSERT_NE(info_c, nullptr);
  EXPECT_NE(info_c, info_a);
  EXPECT_EQ(info_c->segment_count, 50u);

  // 6. the status view sees the three downloads
  EXPECT_TRUE(view.wait_for([](const status& s) {
    // 314572800 is 3 × 104857600, one full length for each of the three downloads.
    return s.total_filelength == 314572800 && s.http_accelerator_count == 3;
  })) << view.last().total_filelength << " " << view.last().http_accelerator_count;
  status now{};
  engine->get_status(&now);
  EXPECT_EQ(now.total_filelength, 314572800u);
  EXPECT_EQ(now.http_accelerator_count, 3u);

  // 7. reads and unknown addresses
  char buffer[4096];
  // The engine fetches the video meanwhile: a read gives what has arrived (the file is zeros).
  std::memset(buffer, 1, sizeof buffer);
  // The buffer is prefilled with 1, so every byte the read reports must have been overwritten with
  // the file's zeros.
  int got = engine->read(a.c_str(), 0, 0, buffer, sizeof buffer, 0);
  EXPECT_GE(got, 0);
  EXPECT_LE(got, int(sizeof buffer));
  for (int i = 0; i < got; ++i) ASSERT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(engine->read("http://127.0.0.1/unknown.flv", 0, 0, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(engine->get_length("http://127.0.0.1/unknown.flv"), 0);
  // Removing an unknown address answers 0, the same as the real removal below.
  EXPECT_EQ(engine->remove_download("http://127.0.0.1/unknown.flv"), 0);
  // The result is not checked; the call only has to return.
  engine->find_download(a.c_str());

  // 8. removal releases both records
  EXPECT_EQ(engine->remove_download(a.c_str()), 0);
  EXPECT_EQ(records.getHttpDownloaderList()->getDownLoader(kHexA + ".flv"), nullptr);
  EXPECT_EQ(records.getDownloadStatusInfo()->GetDownloadStatus(kHexA + ".flv"), nullptr);
  EXPECT_EQ(engine->get_length(a.c_str()), 0);
  EXPECT_NE(records.getDownloadStatusInfo()->GetDownloadStatus(kHexB + ".flv"), nullptr);

  // 9. after stop no status arrives; destory twice
  engine->stop();
  // The count is taken after stop; 100 ms later it must be unchanged.
  int calls = view.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(view.calls(), calls);
  core_base* doomed = engine;
  lib.destory(&doomed);
  // destory leaves the caller's pointer as it was. b's status record goes with the engine.
  EXPECT_EQ(doomed, engine);  // not cleared
  EXPECT_EQ(records.getDownloadStatusInfo()->GetDownloadStatus(kHexB + ".flv"), nullptr);
  core_base* none = nullptr;
  // Both a pointer to a null engine and a null pointer are accepted.
  lib.destory(&none);
  lib.destory(nullptr);
}

// Checks the library's dynamic symbol table rather than calling anything: the module holding
// create is found by address, and nm lists its defined dynamic symbols.
TEST(EngineScenario, OnlyCreateAndDestoryAreExported) {
  engine_library lib;
  ASSERT_NE(lib.create, nullptr);
  std::string path;
  ASSERT_TRUE(platform::module_path_of(reinterpret_cast<const void*>(lib.create), path));
  std::string listing = run_capture({"nm", "-D", "--defined-only", path});
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Each nm line is address, type and name; lines with fewer fields are skipped.
    if (fields >> address >> type >> name) names.insert(name);
  }
  // The set must hold exactly these two names, with nothing else exported.
  EXPECT_EQ(names, (std::set<std::string>{"create", "destory"})) << listing;
}

// Without a records store the engine runs, sends no status, and its downloads register nothing.
TEST(EngineScenario, ANullStore) {
  setenv("ORVO_CORE_STATS_HOST", "127.0.0.1", 1);
  setenv("ORVO_CORE_INDEX_SERVER", "http://127.0.0.1:1", 1);
  nginx_server nginx;
  engine_library lib;
  ASSERT_TRUE(lib.create && lib.destory);
  temp_folder cache;
  core_base* engine = nullptr;
  // With no store and no context, create answers 0.
  EXPECT_EQ(lib.create(&engine, nullptr, nullptr), 0);
  ASSERT_NE(engine, nullptr);
  counting_view view;
  engine->set_status_view(&view);
  ASSERT_TRUE(engine->start((cache.path() + "/").c_str()));
  const std::string a = nginx.url("/v/abc/clip.flv?null=1");
  engine->add_download(a.c_str(), (kHexA + ".flv").c_str());
  EXPECT_EQ(engine->get_length(a.c_str()), 104857600);
  // Sleeps 1.1 s so that any status the engine would send has had time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(view.calls(), 0);
  EXPECT_EQ(DataVault::Instance().getHttpDownloaderList()->getDownLoader(kHexA + ".flv"), nullptr);
  EXPECT_EQ(DataVault::Instance().getDownloadStatusInfo()->GetDownloadStatus(kHexA + ".flv"),
            nullptr);
  status untouched{};
  // The sentinel 5 shows that get_status leaves the struct as it was without a store.
  untouched.total_filelength = 5;
  engine->get_status(&untouched);
  EXPECT_EQ(untouched.total_filelength, 5u);
  // This engine is released through release() and not through destory.
  engine->release();
}

}  // namespace
}  // namespace core_testing
