/*
 * Tests COrvoVACtrl against a recording session built by plain create and destroy functions, with
 * the log captured through a test sink. They cover how the numbers reach Init, that failed opens
 * keep no session, how each update type maps to tips or a summed status record, and the close path
 * through the message queue. A threaded test checks that no status is sent after the session is
 * destroyed while updates keep coming.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datavault/data_vault.h"
#include "platform/log.h"
#include "va_ctrl.h"

namespace {

using vaclient::COrvoVACtrl;
using vaclient::CommandLineValues;
using vaclient::MessageQueue;
using vaclient::SessionLibrary;

// A session that records what it is asked to send. One at a time per test.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<VaStatusRecord> statuses;
  std::vector<BalloonHintRecord> tips;
  SessionInitRecord init{};
  std::string init_ip;
  bool init_result = true;
  // Atomic because fake_destroy sets it before taking the mutex while the timer thread reads it in
  // SendVaStatus.
  std::atomic<bool> destroyed{false};
  std::atomic<int> sends_after_destroy{0};
};
// Global because the create and destroy functions are plain pointers with no context; SetUp points
// it at the fixture's recorder and TearDown clears it.
Recorder* g_rec = nullptr;

class RecordingSession final : public I_Udp_Server {
 public:
  bool Init(const SessionInitRecord* r) override {
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    g_rec->init = *r;
    g_rec->init_ip = r->service_ip;
    g_rec->calls.push_back("Init");
    return g_rec->init_result;
  }
  bool SendPopupWindow(const char*) override { return note("popup"); }
  bool SendVaStatus(const VaStatusRecord* r) override {
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    // Counts any status that arrives once destruction has begun; ShutdownRace expects zero.
    if (g_rec->destroyed) ++g_rec->sends_after_destroy;
    g_rec->statuses.push_back(*r);
    g_rec->calls.push_back("status");
    return true;
  }
  bool SendBalloonHint(const BalloonHintRecord* r) override {
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    g_rec->tips.push_back(*r);
    g_rec->calls.push_back("tip");
    return true;
  }
  bool SendAutoUpdateStatus(const AutoUpdateStatusRecord*) override { return note("update"); }
  void Close() override { note("Close"); }

 private:
  bool note(const char* what) {
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    g_rec->calls.push_back(what);
    return true;
  }
};

void fake_create(I_Udp_Server** out) { *out = new RecordingSession; }
void fake_destroy(I_Udp_Server* s) {
  // Set before the delete, so a send racing with destruction is still counted.
  g_rec->destroyed = true;
  {
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    g_rec->calls.push_back("destroy");
  }
  delete static_cast<RecordingSession*>(s);
}
// A null handle with both functions set is enough for open_session to succeed.
const SessionLibrary kFakeLibrary{nullptr, fake_create, fake_destroy};

const CommandLineValues kValues{"127.0.0.1", "7788", "17102322508988783673", "4242"};

class VaCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec;
    // Every channel's text is kept in order, so tests can compare the whole log.
    platform::set_log_sink([this](platform::LogChannel, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log.emplace_back(text);
    });
  }
  void TearDown() override {
    platform::set_log_sink({});
    g_rec = nullptr;
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log;
  }

  Recorder rec;
  DataVault records{1};
  MessageQueue queue;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(VaCtrlTest, OpenSessionPassesTheNumbersAndInterfaces) {
  COrvoVACtrl ctrl(&records, &queue);
  ASSERT_TRUE(ctrl.open_session(kValues, kFakeLibrary));
  EXPECT_EQ(rec.init.event_sink, static_cast<ORVO_CLIENT::SessionEvent*>(&ctrl));
  EXPECT_EQ(rec.init_ip, "127.0.0.1");
  EXPECT_EQ(rec.init.service_port, 7788);
  EXPECT_EQ(rec.init.module_id, 17102322508988783673ull);
  EXPECT_EQ(rec.init.process_id, 4242);
  EXPECT_EQ(logged(), std::vector<std::string>{"va protobuf create ok!"});
  ctrl.close_session();
  EXPECT_FALSE(ctrl.has_session());
  ctrl.close_session();  // once
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"Init", "destroy"}));
}

TEST_F(VaCtrlTest, FailedSessionsKeepNothing) {
  {  // Init false: destroyed at once.
    rec.init_result = false;
    COrvoVACtrl ctrl(&records, &queue);
    EXPECT_FALSE(ctrl.open_session(kValues, kFakeLibrary));
    EXPECT_FALSE(ctrl.has_session());
    // A failed Init still destroys the object it made, and later updates send nothing.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"Init", "destroy"}));
    ctrl.update(0);
    EXPECT_EQ(rec.calls.size(), 2u);
  }
  rec.calls.clear();
  rec.init_result = true;
  {  // A number that is not one: no object is even made.
    COrvoVACtrl ctrl(&records, &queue);
    CommandLineValues bad = kValues;
    bad.service_port = "-1";
    EXPECT_FALSE(ctrl.open_session(bad, kFakeLibrary));
    EXPECT_TRUE(rec.calls.empty());
  }
  {  // No library.
    COrvoVACtrl ctrl(&records, &queue);
    EXPECT_FALSE(ctrl.open_session(kValues, SessionLibrary{}));
  }
  auto l = logged();
  // Each of the three failures logs the same line once.
  EXPECT_EQ(std::count(l.begin(), l.end(), "create protobuf fail..."), 3);
}

TEST_F(VaCtrlTest, UpdateTable) {
  status a{};
  a.http_download_speed = 1.5f;
  a.http_accelerator_count = 2;
  a.p2p_download_speed = 2.25f;
  a.p2p_upload_speed = 3.75f;
  a.p2p_download_count = 4;
  a.p2p_upload_count = 5;
  a.p2p_backup_count = 6;
  a.total_filelength = 0x100000007ull;
  a.total_downloaded = 8;
  a.total_not_download_filelength = 9;
  status b = a;
  // The second record differs only in total_downloaded, so the status sums show which field sits
  // where.
  b.total_downloaded = 0x200000000ull;
  records.getDownloadStatusInfo()->SetDownloadStatus("http://x/1.flv", a);
  records.getDownloadStatusInfo()->SetDownloadStatus("http://x/2.flv", b);

  COrvoVACtrl ctrl(&records, &queue);
  ctrl.update(1);  // without a session: only the debug text
  EXPECT_TRUE(rec.calls.empty());
  ASSERT_TRUE(ctrl.open_session(kValues, kFakeLibrary));
  log.clear();

  ctrl.update(0);
  ctrl.update(2);
  ctrl.update(1);
  ctrl.update(3);
  ctrl.update(0x10003);
  ctrl.update(0x10001);
  // Only four of the six update types reach the session: two tips, then two status records, and
  // the log must match them line for line.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"Init", "tip", "tip", "status", "status"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"va 开始加速了！", "va 加速到最大值了！",
                                                "on update va status!", "on update va status!"}));
  ASSERT_EQ(rec.tips.size(), 2u);
  // The tip texts are compared byte for byte as the session receives them.
  EXPECT_EQ(rec.tips[0].title, "\xb0\xc2\xce\xd6\xcd\xf8\xcc\xe1\xca\xbe\xc4\xfa");
  EXPECT_EQ(rec.tips[0].content, "\xbf\xaa\xca\xbc\xbc\xd3\xcb\xd9\xc1\xcb\xa3\xa1");
  EXPECT_EQ(rec.tips[1].content, "\xbc\xd3\xcb\xd9\xb5\xbd\xd7\xee\xb4\xf3\xd6\xb5\xc1\xcb\xa3\xa1");

  // The 52-byte record, by its byte offsets.
  ASSERT_EQ(rec.statuses.size(), 2u);
  unsigned char bytes[52];
  // 3 floats and 4 u32 take 28 bytes and 3 u64 take 24, so 52 means no padding before the u64 at
  // offset 28; memcpy reads it unaligned.
  static_assert(sizeof(VaStatusRecord) == sizeof bytes, "52 bytes");
  std::memcpy(bytes, &rec.statuses[0], sizeof bytes);
  auto f32 = [&](size_t off) {
    float f;
    std::memcpy(&f, bytes + off, 4);
    return f;
  };
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, bytes + off, 4);
    return v;
  };
  auto u64 = [&](size_t off) {
    uint64_t v;
    std::memcpy(&v, bytes + off, 8);
    return v;
  };
  // Each field is the sum over both records: 1.5+1.5=3.0, 2.25*2=4.5, 3.75*2=7.5, counts 2+2, 4+4,
  // 5+5 and 6+6.
  EXPECT_EQ(f32(0), 3.0f);
  EXPECT_EQ(f32(4), 4.5f);
  EXPECT_EQ(f32(8), 7.5f);
  EXPECT_EQ(u32(12), 4u);
  EXPECT_EQ(u32(16), 8u);
  EXPECT_EQ(u32(20), 10u);
  EXPECT_EQ(u32(24), 12u);
  // 0x100000007 twice is 0x20000000E, 8+0x200000000 is 0x200000008 and 9+9 is 18, so the 64-bit
  // sums are not cut to 32 bits.
  EXPECT_EQ(u64(28), 0x20000000Eull);
  EXPECT_EQ(u64(36), 0x200000008ull);
  EXPECT_EQ(u64(44), 18u);
  ctrl.close_session();
}

TEST_F(VaCtrlTest, SessionCloseEndsOnceThroughTheQueue) {
  COrvoVACtrl ctrl(&records, &queue);
  ASSERT_TRUE(ctrl.open_session(kValues, kFakeLibrary));
  // The close comes from another thread, as it would from the session's own.
  std::thread([&] { ctrl.OnSessionClose(); }).join();
  auto m = queue.wait_for(std::chrono::seconds(2));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, vaclient::kMsgSessionEnded);
  auto l = logged();
  EXPECT_EQ(l.back(), "va close...\n");
  EXPECT_EQ(rec.calls.back(), "Close");
  ctrl.close_session();  // what the main thread does on 2025
  EXPECT_EQ(rec.calls.back(), "destroy");
}

// The 2025 path while the timer thread keeps calling update: no send after destroy.
TEST_F(VaCtrlTest, ShutdownRace) {
  platform::set_log_sink([](platform::LogChannel, std::string_view) {});
  for (int round = 0; round < 20; ++round) {
    // Reset each round, while sends_after_destroy is not, so any late send in any round fails the
    // last check.
    rec.destroyed = false;
    COrvoVACtrl ctrl(&records, &queue);
    ASSERT_TRUE(ctrl.open_session(kValues, kFakeLibrary));
    std::atomic<bool> stop{false};
    std::thread timer([&] {
      while (!stop) ctrl.update(1);
    });
    // The delay grows from 0 to 1.9 ms so the close lands at different points of the update loop.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    ctrl.close_session();
    stop = true;
    timer.join();
    EXPECT_EQ(rec.sends_after_destroy.load(), 0);
  }
}

}  // namespace
