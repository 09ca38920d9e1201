// The HEAD request's failures and their log texts, and the GET of a video from an offset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "download/http.h"
#include "log_capture.h"
#include "servers.h"

namespace core_testing {
namespace {

bool head(const std::string& address, uint64_t* length = nullptr) {
  http request;
  request.set_source(address, 0);
  request.set_flags(http::kHead);
  bool ok = request.run();
  if (length) *length = request.content_length();
  return ok;
}

TEST(Http, ABadAddressIsLoggedAndFails) {
  log_capture log;
  EXPECT_FALSE(head("https://127.0.0.1/v/a.flv"));
  EXPECT_TRUE(log.contains("ERROR 1_1: http download analyze_url fail:"));
  EXPECT_TRUE(log.contains("ERROR 1: http download initial, analyze_url, connect,request fail:"));
}

TEST(Http, ARefusedConnectionIsLoggedAndFails) {
  log_capture log;
  EXPECT_FALSE(head("http://127.0.0.1:" + std::to_string(closed_port()) + "/v/a.flv"));
  EXPECT_TRUE(log.contains("ERROR 1: http download initial, analyze_url, connect,request fail:"));
  EXPECT_FALSE(log.contains("ERROR 1_1"));
}

TEST(Http, AnyStatusButRedirectIsAnAnswer) {
  nginx_server nginx;
  uint64_t length = 0;
  // A 404 is an answer, but the length of its page is not the video's.
  length = 1;
  EXPECT_TRUE(head(nginx.url("/v/abc/missing.flv"), &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(nginx.count("\"HEAD /v/abc/missing.flv HTTP/1.1\" 404"), 1);
  EXPECT_TRUE(head(nginx.url("/r/abc/clip.flv?x=1#part"), &length));
  EXPECT_EQ(length, 104857600u);
  EXPECT_EQ(nginx.count("127.0.0.2 \"HEAD /v/abc/clip.flv?x=1 HTTP/1.1\" 200"), 1);
}

TEST(Http, ACancelledRequestFailsAtOnce) {
  fixture_server silent = start_bad_server("silent");
  http request;
  request.set_source(url_of(silent, "/v/a.flv"), 0);
  request.set_flags(http::kHead);
  request.cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(request.run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(count_lines(silent.log, "HEAD"), 0);
}

TEST(Http, ASilentServerCostsOneTimeOut) {
  fixture_server silent = start_bad_server("silent");
  http request;
  request.set_source(url_of(silent, "/v/a.flv"), 0);
  request.set_flags(http::kHead);
  request.set_timeout_ms(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(request.run());
  auto took = std::chrono::steady_clock::now() - start;
  // The request counts whole milliseconds, so its deadline may fall up to one before ours.
  EXPECT_GE(took, std::chrono::milliseconds(299));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpGet, TheStartSuffix) {
  const struct {
    const char* path;
    uint32_t flags;
    uint64_t start;
    const char* suffix;
  } cases[] = {
      {"/a.flv?k=1", http::kGetFrom, 1000, "&start=1000"},
      {"/a.flv?start=5", http::kGetFrom, 1000, ""},
      {"/a.flv?k=1&start=5", http::kGetFrom, 1000, ""},
      {"/a.flv", http::kGetFrom, 1000, "?start=1000"},
      {"/a.flv", http::kGetFrom, 0, ""},
      {"/a.flv", 0, 1000, ""},
      {"/a.flv", http::kHead | http::kGetFrom, 1000, ""},
      {"/a.flv", http::kGetFrom, 0x80000000ull, "?start=-2147483648"},  // the low 32 bits, signed
      {"/a.flv", http::kGetFrom, 0x100000005ull, "?start=5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http_start_suffix(c.path, c.flags, c.start), c.suffix) << c.path << " " << c.start;
}

class unit_sink : public downloader::recv_handler {
 public:
  bool on_data(uint32_t low, uint32_t high, const uint8_t* data, bool, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    offsets_.push_back((uint64_t(high) << 32) | low);
    bytes_.append(reinterpret_cast<const char*>(data), 131072);
    return true;
  }
  void reset_segment(uint32_t, uint32_t, uint8_t) override {}
  std::vector<uint64_t> offsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_;
  }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint64_t> offsets_;
  std::string bytes_;
};

template <class F>
bool wait_for(F done, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// nginx's flv location serves the file from "start" behind a 13-byte FLV header, which the GET
// skips: the units are exactly the file's bytes from the offset.
TEST(HttpGet, AnFlvFromAnOffsetThroughNginx) {
  nginx_server nginx;
  const std::string path = nginx.root.path() + "/v/a/x.flv";
  ASSERT_TRUE(make_flv_file(path));
  const std::string file = read_file(path);
  unit_sink sink;
  http get;
  get.set_source(nginx.url("/flv/a/x.flv"), int64_t(file.size()));
  get.set_sink(&sink);
  EXPECT_TRUE(get.idle());
  ASSERT_TRUE(get.start(1000, 0, 0, 1));
  EXPECT_FALSE(get.idle());
  ASSERT_TRUE(wait_for([&] { return get.idle(); }));
  EXPECT_EQ(nginx.count("\"GET /flv/a/x.flv?start=1000 HTTP/1.1\" 200"), 1);
  const std::string got = sink.bytes();
  const size_t want = file.size() - 1000;
  ASSERT_EQ(sink.offsets().size(), (want + 131071) / 131072);
  EXPECT_EQ(sink.offsets()[1], 1000u + 131072);
  ASSERT_GE(got.size(), want);
  EXPECT_TRUE(std::memcmp(got.data(), file.data() + 1000, want) == 0);
}

// A transfer whose last accepted unit is more than 6000 ms old is ended by the tick.
TEST(HttpGet, TheTickEndsATransferThatStalls) {
  temp_folder root;
  write_file(root.path() + "/v/s.bin", std::string(400000, 'x'));
  fixture_server bad = start_bad_server("file", 0, root.path());
  log_capture log;
  unit_sink sink;
  http get;
  get.set_source(url_of(bad, "/stallbody/v/s.bin"), 400000);
  get.set_sink(&sink);
  ASSERT_TRUE(get.start(0, 0, 0, 1000));
  ASSERT_TRUE(wait_for([&] { return sink.offsets().size() == 1; }));
  // The unit counts as accepted at the last tick (1000) once on_data has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  get.tick(7000);  // 6000 ms after it: not yet
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(get.idle());
  get.tick(7001);
  ASSERT_TRUE(wait_for([&] { return get.idle(); }, 3000));
  EXPECT_TRUE(log.contains("ERROR 4: http download  get() receive data fail:"));
  EXPECT_EQ(sink.offsets().size(), 1u);
  get.stop();
}

// A ranged GET gives exactly the bytes asked, or nothing: an answer from another offset, the
// whole file for a range further on, or a body cut short is no answer.
TEST(HttpGet, ARangeIsTheBytesAskedOrNothing) {
  temp_folder root;
  std::string file(300000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 7 + i / 251);
  write_file(root.path() + "/v/r.bin", file);
  fixture_server bad = start_bad_server("file", 0, root.path());
  const struct {
    const char* mode;
    uint64_t offset;
    bool answered;
  } rows[] = {{"file", 150000, true},    {"file", 0, true},        {"range200", 0, true},
              {"range200", 150000, false}, {"foreign", 150000, false}, {"notfound", 150000, false},
              {"cutbody", 150000, false},  {"silent", 150000, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " from " + std::to_string(r.offset));
    http request;
    request.set_source(url_of(bad, "/" + std::string(r.mode) + "/v/r.bin"), 0);
    request.set_timeout_ms(1000);
    std::string out;
    EXPECT_EQ(request.get_range(r.offset, 4096, out), r.answered);
    if (r.answered) {
      EXPECT_TRUE(out == file.substr(r.offset, 4096));
    }
  }
}

}  // namespace
}  // namespace core_testing
