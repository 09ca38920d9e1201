// The pools and the engine object under threads; also built and run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kernal.h"
#include "platform/text.h"
#include "upload_test_support.h"

namespace {

using namespace upload_test;

// Each thread holds at most one item at a time and calls give_back without holding the lock, so
// two objects serve both threads, as made() no more than 2 checks; a null take ends that thread
// early.
TEST(UploadRaces, TwoThreadsShareAPool) {
  CDataGroup pool;
  auto work = [&pool] {
    for (uint32_t i = 0; i < 100000; ++i) {
      DataItem* item;
      {
        std::lock_guard<CThreadLock> lock(pool.lock());
        item = pool.take();
      }
      if (!item) return;
      item->object()->sequence = i;
      pool.give_back(item);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  std::lock_guard<CThreadLock> lock(pool.lock());
  EXPECT_EQ(pool.busy_count(), 0u);
  EXPECT_LE(pool.made(), 2u);
  EXPECT_EQ(pool.free_count(), pool.made());
}

class Races : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    // 40000 bytes are 39 full 1024-byte blocks and one of 64 bytes.
    std::ofstream(temp_.path() + "/f.bin", std::ios::binary) << std::string(40000, 'x');
    local_ = platform::utf8_to_utf16(temp_.path() + "/f.bin");
  }

  CKernal* started(RecordingSink& sink) {
    CKernal* k = new CKernal();
    k->SetServer(u"127.0.0.1", server_.port());
    k->SetSink(&sink);
    EXPECT_NE(k->StartUpload(u"r", local_.c_str(), u"up/r.flv", 1), nullptr);
    return k;
  }

  FakeUploadServer server_;
  TempDir temp_;
  std::u16string local_;
};

TEST_F(Races, AStopRacesTheWorker) {
  for (int i = 0; i < 40; ++i) {
    RecordingSink sink;
    CKernal* k = started(sink);
    // Delays from 0 to 9750 µs let the stop land at different points; either way exactly one end
    // is reported, a success or code 7, and the packet pool is empty afterwards.
    std::this_thread::sleep_for(std::chrono::microseconds(i * 250));
    EXPECT_EQ(k->StopUpload(u"r"), 0);
    auto ends = sink.ends();
    ASSERT_EQ(ends.size(), 1u) << i;
    EXPECT_TRUE(ends[0].kind == "succeeded" || ends[0].code == 7) << i;
    {
      std::lock_guard<CThreadLock> lock(k->packets().lock());
      EXPECT_EQ(k->packets().free_count() + k->packets().busy_count(), 0u) << i;
    }
    k->Release();
  }
}

TEST_F(Races, ReleaseRacesAFinishingWorker) {
  for (int i = 0; i < 40; ++i) {
    RecordingSink sink;
    CKernal* k = started(sink);
    std::this_thread::sleep_for(std::chrono::microseconds(i * 250));
    k->Release();
    // Release must not return while a callback can still come: the count seen right after it must
    // not grow in the next 5 ms.
    const size_t seen = sink.events().size();
    EXPECT_LE(sink.ends().size(), 1u) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sink.events().size(), seen) << "called after Release returned, " << i;
  }
}

}  // namespace
