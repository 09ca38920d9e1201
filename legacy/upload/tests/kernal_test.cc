// The engine object through its interface, against the in-process server.
#include "kernal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/text.h"
#include "upload_test_support.h"

namespace {

using namespace upload_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polls every 5 ms until done holds or timeout_ms passes, then checks once more so a last-moment
// success still counts.
bool wait_for(const std::function<bool()>& done, int timeout_ms = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::string ip(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

class Kernal : public ::testing::Test {
 protected:
  // Each test gets a fresh object aimed at the in-process server on loopback, reporting to the
  // recording sink.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    k_ = new CKernal();
    k_->SetServer(u"127.0.0.1", server_.port());
    k_->SetSink(&sink_);
  }
  // A test that released the object itself sets k_ to null so it is not released twice.
  void TearDown() override {
    if (k_) k_->Release();
  }

  std::u16string local(const std::string& name, size_t size) {
    std::string content(size, '\0');
    // Byte i is the low 8 bits of i*7 + i/1000, so blocks differ and a misplaced one shows in the
    // comparison; byte 1000 is 7001, giving 89.
    for (size_t i = 0; i < size; ++i) content[i] = char(i * 7 + i / 1000);
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return platform::utf8_to_utf16(dir_ + "/" + name);
  }

  // Starts an upload of `size` bytes to "up/<name>.flv" with `name`.
  void* start(const std::u16string& name, size_t size) {
    // The local file is "<name>.bin" in the temporary directory.
    return k_->StartUpload(name.c_str(), local(platform::utf16_to_utf8(name) + ".bin", size).c_str(),
                           (u"up/" + name + u".flv").c_str(), 1);
  }

  struct PoolCounts {
    size_t made, free, busy, peak;
  };
  template <class Pool>
  static PoolCounts counts(Pool& pool) {
    // The pool's counters are read under its lock, as its accessors require.
    std::lock_guard<CThreadLock> lock(pool.lock());
    return {pool.made(), pool.free_count(), pool.busy_count(), pool.peak()};
  }

  // Once the worker has ended (it gives its items back after reporting the end), every packet and
  // task is back on its pool's free list: none stays lent, none is lost.
  void expect_all_given_back(const std::string& after) {
    ASSERT_TRUE(wait_for([&] { return !k_->running(); })) << after;
    const PoolCounts packets = counts(k_->packets()), tasks = counts(k_->tasks());
    EXPECT_EQ(packets.busy, 0u) << after;
    EXPECT_EQ(packets.free, packets.made) << after;
    EXPECT_EQ(tasks.busy, 0u) << after;
    EXPECT_EQ(tasks.free, tasks.made) << after;
    // Each upload takes the full chain, and reused tasks keep made at its length.
    EXPECT_EQ(tasks.made, size_t(upload::kChainLength)) << after;
    // 30 data packets in flight and the one a reply is read into.
    EXPECT_LE(packets.made, 31u) << after;
  }

  FakeUploadServer server_;
  RecordingSink sink_;
  CKernal* k_ = nullptr;
  TempDir temp_;
  const std::string dir_ = temp_.path();
};

// An extension goes only from the last segment, a backslash separates too, a name that is all
// extension keeps only its directory, and empty text gives ".done".
TEST(DoneMarker, OnlyTheLastSegmentLosesItsExtension) {
  const struct {
    std::u16string remote, marker;
  } cases[] = {
      {u"dir/a.b.flv", u"dir/a.b.done"}, {u"noext", u"noext.done"},
      {u"up.v2/movie", u"up.v2/movie.done"}, {u"dir\\a.flv", u"dir\\a.done"},
      {u"dir/.x", u"dir/.done"}, {u"", u".done"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CKernal::done_marker_path(c.remote), c.marker) << platform::utf16_to_utf8(c.remote);
}

TEST_F(Kernal, UploadsAFileWithItsDoneMarker) {
  ASSERT_NE(start(u"movie", 5000), nullptr);
  ASSERT_TRUE(sink_.wait_ends(1));
  ASSERT_EQ(sink_.ends()[0].kind, "succeeded");
  EXPECT_EQ(sink_.ends()[0].name, u"movie");
  std::ifstream in(dir_ + "/movie.bin", std::ios::binary);
  // The server's copy must match the local bytes exactly.
  EXPECT_EQ(server_.file("up/movie.flv"), std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(server_.has_marker("up/movie.done"));
}

TEST_F(Kernal, CallerLimits) {
  // Each of these characters is two GBK bytes: 1017 of them (2034 bytes) fit the name field, 1018
  // do not.
  const std::u16string cjk1017(1017, u'奥'), cjk1018(1018, u'奥');
  // Remote paths of 252 + 7 = 259 units pass, 260 are refused; 255 + ".flv" is 259 units, but its
  // marker 255 + ".done" is 260, so it is refused too. The emoji and the Hangul syllable each
  // become one "?".
  const struct {
    const char* what;
    std::u16string name, remote;
    bool accepted;
    std::string sent_name;  // GBK, when accepted
  } cases[] = {
      {"a name of 1024 units", std::u16string(1024, u'n'), u"a.flv", true, std::string(1024, 'n')},
      {"a name of 1025 units is cut", std::u16string(1025, u'n'), u"a.flv", true, std::string(1024, 'n')},
      {"a name filling the packet", cjk1017, u"a.flv", true, platform::utf16_to_gbk(cjk1017)},
      {"a name overflowing the packet", cjk1018, u"a.flv", false, ""},
      {"characters GBK lacks", u"a\U0001F600b\uD55C", u"a.flv", true, "a?b?"},
      {"a remote path of 259 units", u"n", std::u16string(252, u'r') + u".abcdef", true, "n"},
      {"a remote path of 260 units", u"n", std::u16string(253, u'r') + u".abcdef", false, ""},
      {"a marker of 260 units", u"n", std::u16string(255, u'r') + u".flv", false, ""},
  };
  // Counts only accepted uploads, each of which reports exactly one end.
  size_t ends = 0;
  for (const auto& c : cases) {
    void* handle = k_->StartUpload(c.name.c_str(), local("f.bin", 100).c_str(), c.remote.c_str(), 1);
    if (!c.accepted) {
      EXPECT_EQ(handle, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(handle, nullptr) << c.what;
    ASSERT_TRUE(sink_.wait_ends(++ends)) << c.what;
    EXPECT_EQ(sink_.ends().back().kind, "succeeded") << c.what;
    EXPECT_EQ(server_.names().back(), c.sent_name) << c.what;
  }
  // A local path over 259 units, whether it exists or not.
  const std::u16string long_local = platform::utf8_to_utf16(dir_ + "/" + std::string(300, 'l'));
  // Refused on length before the file is ever opened.
  EXPECT_EQ(k_->StartUpload(u"n", long_local.c_str(), u"a.flv", 1), nullptr);
  // Null texts are empty ones: an upload of nothing, which fails to open.
  ASSERT_NE(k_->StartUpload(nullptr, nullptr, nullptr, 1), nullptr);
  // The empty local path fails to open, ending with code 1.
  ASSERT_TRUE(sink_.wait_ends(++ends));
  EXPECT_EQ(sink_.ends().back().code, 1);
  // The refused ones called nothing back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After a pause, no extra ends or names on the server show the refused starts sent and reported
  // nothing.
  EXPECT_EQ(sink_.ends().size(), ends);
  EXPECT_EQ(server_.names().size(), ends);
}

TEST_F(Kernal, ALinkIsFollowed) {
  local("target.bin", 3000);
  fs::create_symlink(dir_ + "/target.bin", dir_ + "/link.flv");
  const std::u16string link = platform::utf8_to_utf16(dir_ + "/link.flv");
  // The link's own .flv name does not matter: the target's 3000 bytes arrive.
  ASSERT_NE(k_->StartUpload(u"l", link.c_str(), u"up/l.flv", 1), nullptr);
  ASSERT_TRUE(sink_.wait_ends(1));
  EXPECT_EQ(sink_.ends()[0].kind, "succeeded");
  EXPECT_EQ(server_.file("up/l.flv").size(), 3000u);
}

TEST_F(Kernal, SetServer) {
  int lookups = 0;
  // Counts look-ups and fails "nowhere.invalid" without asking the system resolver.
  k_->set_resolver([&](const std::string& host, std::string& dotted) {
    ++lookups;
    if (host == "nowhere.invalid") return false;
    return CKernal::resolve_host(host, dotted);
  });
  const struct {
    const char16_t* host;
    bool has_server;
    const char* address;
    const char* host_text;  // the text itself, or what the name resolved to
    int lookups;
  } cases[] = {
      {u"127.0.0.1", true, "127.0.0.1", "127.0.0.1", 0},
      {u"1.2", true, "1.0.0.2", "1.2", 0},
      {u"999.1.1.1", true, "255.255.255.255", "999.1.1.1", 0},
      {u"localhost", true, "127.0.0.1", "127.0.0.1", 1},
      {u"", false, "", "", 0},
      {nullptr, false, "", "", 0},
      {u"nowhere.invalid", false, "", "", 1},
  };
  for (const auto& c : cases) {
    const std::string shown = c.host ? platform::utf16_to_utf8(c.host) : "(null)";
    lookups = 0;
    k_->SetServer(c.host, 4321);
    EXPECT_EQ(lookups, c.lookups) << shown;
    EXPECT_EQ(k_->has_server(), c.has_server) << shown;
    if (!c.has_server) continue;
    EXPECT_EQ(ip(k_->server_address()), c.address) << shown;
    EXPECT_EQ(ntohs(k_->server_address().sin_port), 4321) << shown;
    EXPECT_EQ(platform::utf16_to_utf8(k_->host_text()), c.host_text) << shown;
  }

  // Resolved at the call: the upload looks nothing up.
  k_->SetServer(u"localhost", server_.port());
  // Reset after SetServer, so any later look-up would come from the upload itself.
  lookups = 0;
  ASSERT_NE(start(u"a", 10), nullptr);
  ASSERT_TRUE(sink_.wait_ends(1));
  EXPECT_EQ(sink_.ends()[0].kind, "succeeded");
  EXPECT_EQ(lookups, 0);

  // No server: the next upload fails at once, sending nothing.
  for (const char16_t* host : {u"", u"nowhere.invalid"}) {
    k_->SetServer(host, server_.port());
    const size_t before = server_.names().size();
    ASSERT_NE(start(u"b", 10), nullptr);
    ASSERT_TRUE(sink_.wait_ends(sink_.ends().size() + 1, 2000));
    // Code 6 with this text is the network-lost end reported when there is no server.
    EXPECT_EQ(sink_.ends().back().code, 6);
    EXPECT_EQ(sink_.ends().back().text, u"网络连接断了");
    EXPECT_EQ(server_.names().size(), before);
  }
}

TEST_F(Kernal, StopUploadStopsOnlyTheCurrentUpload) {
  // Held data replies keep the first upload running while a second start and a stop with another
  // name are tried.
  server_.hold_data(true);
  ASSERT_NE(start(u"movie", 200000), nullptr);
  ASSERT_TRUE(wait_for([&] { return server_.data_requests() > 0; }));
  EXPECT_EQ(start(u"other", 10), nullptr) << "a second upload while one runs";
  // A wrong name returns 1 and leaves the running upload alone.
  EXPECT_EQ(k_->StopUpload(u"other"), 1);
  server_.hold_data(false);
  ASSERT_TRUE(sink_.wait_ends(1, 30000));
  EXPECT_EQ(sink_.ends()[0].kind, "succeeded");
  EXPECT_EQ(server_.file("up/movie.flv").size(), 200000u);

  expect_all_given_back("movie");

  // Further uploads on the same object reuse the pools: a pool grows only to the most it lent at
  // once, which differs between uploads (how many packets are in flight depends on how soon the
  // replies come).
  for (const std::u16string name : {u"again", u"third", u"fourth"}) {
    const size_t made_before = counts(k_->packets()).made;
    {
      // Both pools are locked while their peaks are reset, so peak counts only this upload's
      // taking.
      std::lock_guard<CThreadLock> a(k_->packets().lock());
      std::lock_guard<CThreadLock> b(k_->tasks().lock());
      k_->packets().reset_peak();
      k_->tasks().reset_peak();
    }
    const size_t ends = sink_.ends().size();
    ASSERT_NE(start(name, 200000), nullptr);
    ASSERT_TRUE(sink_.wait_ends(ends + 1, 30000));
    EXPECT_EQ(sink_.ends().back().kind, "succeeded");
    const std::string shown = platform::utf16_to_utf8(name);
    expect_all_given_back(shown);
    const PoolCounts packets = counts(k_->packets());
    // A pool reuses what it has and makes only what it lacks at once: made ends at the larger of
    // the earlier count and this upload's peak.
    EXPECT_EQ(packets.made, std::max(made_before, packets.peak))
        << shown << ": " << made_before << " packets before, " << packets.peak << " lent at once";
  }

  server_.hold_data(true);
  ASSERT_NE(start(u"stopped", 200000), nullptr);
  // Waits until the server holds a partial file, so the stop lands mid-transfer.
  ASSERT_TRUE(wait_for([&] { return server_.file("up/stopped.flv") != "<none>"; }));
  EXPECT_EQ(k_->StopUpload(u"stopped"), 0);
  // StopUpload joins the worker, so the fifth end is already recorded; code 7 is the user-stop
  // end, and no marker is written.
  ASSERT_EQ(sink_.ends().size(), 5u) << "the stop returned before the end was reported";
  EXPECT_EQ(sink_.ends().back().code, 7);
  EXPECT_EQ(sink_.ends().back().text, u"用户退出上传过程");
  EXPECT_FALSE(server_.has_marker("up/stopped.done"));
}

TEST_F(Kernal, ReleaseDuringAnUpload) {
  server_.hold_data(true);
  ASSERT_NE(start(u"movie", 200000), nullptr);
  ASSERT_TRUE(wait_for([&] { return server_.data_requests() > 0; }));
  // Release joins the worker, so the stop end is reported before it returns.
  k_->Release();
  k_ = nullptr;
  ASSERT_EQ(sink_.ends().size(), 1u);
  EXPECT_EQ(sink_.ends()[0].code, 7);
}

// Every reading of the tick moves it on 300 ms: progress comes after a few rounds.
class SteppingClock : public platform::Clock {
 public:
  SteppingClock() { platform::set_clock(this); }
  ~SteppingClock() override { platform::set_clock(nullptr); }
  // Each read adds 300 ms, so time moves on with every round without real waiting.
  uint32_t tick_ms() override { return tick_ += 300; }
  int64_t unix_seconds() override { return platform::system_clock().unix_seconds(); }
  void sleep_ms(uint32_t ms) override { platform::system_clock().sleep_ms(ms); }

 private:
  std::atomic<uint32_t> tick_{1000};
};

// For each mode, the first progress callback calls StopUpload or Release on the worker thread,
// where they can only set the stop flag.
TEST_F(Kernal, StopAndReleaseFromInsideProgress) {
  SteppingClock clock;
  for (bool release : {false, true}) {
    if (!k_) {
      k_ = new CKernal();
      k_->SetServer(u"127.0.0.1", server_.port());
      k_->SetSink(&sink_);
    }
    // A huge resend age and silence limit keep resends and timeouts out, so only the stop ends the
    // upload.
    k_->set_timing(1000000000, 2000000000);
    RecordingSink sink;
    std::atomic<int> stop_result{-1};
    std::atomic<int> progress_calls{0};
    CKernal* k = k_;
    sink.hook = [&](const RecordingSink::Event& e) {
      // Non-progress events skip the increment, so progress_calls counts progress events and only
      // the first one acts.
      if (e.kind != "progress" || progress_calls++ > 0) return;
      if (release)
        k->Release();
      else
        stop_result = k->StopUpload(u"movie");
    };
    k_->SetSink(&sink);
    ASSERT_NE(start(u"movie", 4 * 1024 * 1024), nullptr);
    ASSERT_TRUE(sink.wait_ends(1, 30000)) << (release ? "release" : "stop");
    auto ends = sink.ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].code, 7);
    EXPECT_EQ(progress_calls.load(), 1);
    if (release) {
      // Set to null so TearDown does not release an object the worker already deleted.
      k_ = nullptr;  // the worker deletes it
      // Nothing more is called once the object is gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The one progress event and the end, nothing after the object is gone.
      EXPECT_EQ(sink.events().size(), 2u);
    } else {
      EXPECT_EQ(stop_result.load(), 0);
      // The object goes on: the next upload starts once the stopped one has ended.
      k_->SetSink(&sink_);
      // StartUpload is refused until the stopped worker reaches its report, so it is retried until
      // accepted.
      ASSERT_TRUE(wait_for([&] { return start(u"next", 100) != nullptr; }));
      ASSERT_TRUE(sink_.wait_ends(1));
      EXPECT_EQ(sink_.ends()[0].kind, "succeeded");
    }
  }
}

}  // namespace
