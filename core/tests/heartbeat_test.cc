// The heartbeat's schedule, its speed rings, and get_status, on an engine that is not started:
// the ticks are driven by calling engine_tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core.h"
#include "datavault/data_vault.h"
#include "log_capture.h"

namespace {

// Keeps every status the engine hands it; when steps is set it also appends "status" to the
// engine's step list, so a test can see when the view is called relative to send_status.
class recording_view : public IStatusView {
 public:
  void on_status(status s) override {
    calls.push_back(s);
    if (steps) steps->push_back("status");
  }
  std::vector<status> calls;
  // Left null when the view is used alone, so on_status then only records calls.
  std::vector<std::string>* steps = nullptr;
};

// Records each step of the heartbeat and then runs the engine's own.
class recording_core : public core {
 public:
  std::vector<std::string> steps;

 protected:
  void feed_rings() override {
    steps.push_back("rings");
    core::feed_rings();
  }
  // Unlike the other overrides, these three do not call the base, so the heartbeat reaches no
  // tracker or network during the tests.
  void announce_to_trackers() override { steps.push_back("announce"); }
  void keepalive_trackers() override { steps.push_back("keepalive"); }
  void lan_broadcast_hello() override { steps.push_back("hello"); }
  void tick_downloads(uint32_t t) override {
    steps.push_back("downloads");
    core::tick_downloads(t);
  }
  void assign_downloads(uint32_t t) override {
    steps.push_back("assign");
    core::assign_downloads(t);
  }
  void send_status() override {
    steps.push_back("send_status");
    core::send_status();
  }
  void tick_uploader(uint32_t t) override {
    steps.push_back("uploader");
    core::tick_uploader(t);
  }
  void tick_pool(uint32_t t) override {
    steps.push_back("pool");
    core::tick_pool(t);
  }
};

using steps = std::vector<std::string>;

// Each case starts one tick early, so a single engine_tick lands on the tick given; the cases show
// which steps run at which multiples.
TEST(Heartbeat, StepsAtEachPeriod) {
  DataVault store(1);
  recording_view view;
  recording_core engine;
  engine.set_data_vault(&store);
  engine.set_status_view(&view);
  view.steps = &engine.steps;

  // "status" follows "send_status" because the view is called from inside the engine's own
  // send_status.
  const steps every20 = {"downloads", "send_status", "status", "uploader", "pool"};
  const struct {
    uint32_t tick;
    steps expected;
  } cases[] = {
      {1, {}},
      {19, {}},
      {20, every20},
      {1000, {"rings", "announce", "downloads", "send_status", "status", "uploader", "pool"}},
      {10000,
       {"rings", "announce", "keepalive", "downloads", "send_status", "status", "uploader", "pool"}},
      {30000,
       {"rings", "announce", "keepalive", "downloads", "send_status", "status", "uploader", "pool"}},
      {180000,
       {"rings", "announce", "keepalive", "hello", "downloads", "send_status", "status", "uploader",
        "pool"}},
      {180001, {}},
  };
  // Tick 180000 is a multiple of 20, 1000, 10000 and 30000, so it runs every step; 180001 matches
  // no period and runs nothing.
  for (const auto& c : cases) {
    // engine_tick advances the tick before choosing steps, which the now() check below confirms.
    engine.node().tick = c.tick - 1;
    engine.steps.clear();
    engine.engine_tick();
    EXPECT_EQ(engine.node().now(), c.tick);
    EXPECT_EQ(engine.steps, c.expected) << "tick " << c.tick;
  }
}

// A run that ended (or a new job, or a seek) asks for work between two download passes: the next
// tick gives it once; a full pass answers the wish too.
TEST(Heartbeat, AnAskedForAssignmentComesAtTheNextTick) {
  DataVault store(1);
  recording_core engine;
  engine.set_data_vault(&store);
  // At tick 5 the wish alone yields "assign" and clears the flag; at tick 20 the full download
  // pass clears it with no separate "assign"; 1001 is off the 20-tick period, so the wish again
  // runs "assign" only.
  const struct {
    uint32_t tick;
    bool wanted;
    steps expected;
    bool still_wanted;
  } cases[] = {
      {5, false, {}, false},
      {5, true, {"assign"}, false},
      {20, true, {"downloads", "uploader", "pool"}, false},
      {1001, true, {"assign"}, false},
  };
  for (const auto& c : cases) {
    engine.node().tick = c.tick - 1;
    // assignment_wanted is reached through a pointer and set with store, the same way the engine
    // reads and clears it.
    engine.node().assignment_wanted->store(c.wanted);
    engine.steps.clear();
    engine.engine_tick();
    EXPECT_EQ(engine.steps, c.expected) << "tick " << c.tick;
    EXPECT_EQ(engine.node().assignment_wanted->load(), c.still_wanted) << "tick " << c.tick;
  }
}

// The engine gets no view, so at tick 1000 send_status is skipped even with a store.
TEST(Heartbeat, NoViewNoStatusNoStoreNeitherRingsNorStatus) {
  DataVault store(1);
  recording_view view;
  recording_core engine;

  engine.set_data_vault(&store);
  engine.node().tick = 999;
  engine.engine_tick();
  EXPECT_EQ(engine.steps, (steps{"rings", "announce", "downloads", "uploader", "pool"}));

  // With a view but no store, both rings and send_status are skipped, and the view never hears
  // anything.
  engine.set_data_vault(nullptr);
  engine.set_status_view(&view);
  engine.steps.clear();
  engine.node().tick = 1999;
  engine.engine_tick();
  EXPECT_EQ(engine.steps, (steps{"announce", "downloads", "uploader", "pool"}));
  EXPECT_TRUE(view.calls.empty());
}

TEST(Heartbeat, StatusViewGetsTheSummedRecord) {
  DataVault store(1);
  recording_view view;
  core engine;
  engine.set_data_vault(&store);
  engine.set_status_view(&view);
  status a{}, b{};
  a.total_filelength = 100;
  a.http_accelerator_count = 1;
  b.total_filelength = 50;
  b.http_accelerator_count = 2;
  store.getDownloadStatusInfo()->SetDownloadStatus("a.flv", a);
  store.getDownloadStatusInfo()->SetDownloadStatus("b.flv", b);
  // Forty ticks reach the 20-tick period twice; the second call carries the sums 100 + 50 and 1 +
  // 2.
  for (int i = 0; i < 40; ++i) engine.engine_tick();
  ASSERT_EQ(view.calls.size(), 2u);
  EXPECT_EQ(view.calls[1].total_filelength, 150u);
  EXPECT_EQ(view.calls[1].http_accelerator_count, 3u);
}

TEST(Heartbeat, RingsTakeOneSamplePerSecondAndClearTheSlotAhead) {
  DataVault store(1);
  core engine;
  engine.set_data_vault(&store);
  store.getDownloadStatusInfo()->SetDownloadStatus("a.flv", status{});
  status* record = store.getDownloadStatusInfo()->GetDownloadStatus("a.flv");
  node_context& node = engine.node();
  // Filling with -1 lets the checks tell a slot cleared to 0 from one never touched.
  for (int i = 0; i < node_context::kRingSize; ++i) {
    node.download_ring[i] = -1.0f;
    node.upload_ring[i] = -1.0f;
  }

  // The modulus shows a ring of 15 slots: second 1 fills slot 0, second 15 fills slot 14, and
  // seconds 16 and 17 wrap to slots 0 and 1.
  for (int second = 1; second <= 17; ++second) {
    record->p2p_download_speed = float(second);
    record->p2p_upload_speed = float(100 + second);
    uint8_t pos = node.download_pos;
    // One tick before each whole second, so the next engine_tick falls on a multiple of 1000 and
    // takes one sample.
    node.tick = uint32_t(second) * 1000 - 1;
    engine.engine_tick();
    EXPECT_EQ(node.download_ring[pos], float(second)) << second;
    EXPECT_EQ(node.upload_ring[pos], float(100 + second)) << second;
    // After writing, both positions move to the next slot and that slot is zeroed at once.
    EXPECT_EQ(node.download_pos, (pos + 1) % 15) << second;
    EXPECT_EQ(node.upload_pos, node.download_pos);
    EXPECT_EQ(node.download_ring[node.download_pos], 0.0f) << second;
    EXPECT_EQ(node.upload_ring[node.upload_pos], 0.0f) << second;
  }
  // 17 samples written: positions 0 and 1 were overwritten by seconds 16 and 17, 2 is cleared.
  EXPECT_EQ(node.download_pos, 2);
  EXPECT_EQ(node.download_ring[0], 16.0f);
  EXPECT_EQ(node.download_ring[1], 17.0f);
  // Slot 3 still holds second 4's sample, since the wrap has not reached it yet.
  EXPECT_EQ(node.download_ring[3], 4.0f);

  // Ticks between the seconds leave the rings alone.
  node.tick = 17001;
  // The tick becomes 17002, not a multiple of 1000, so the position stays at 2.
  engine.engine_tick();
  EXPECT_EQ(node.download_pos, 2);
}

TEST(GetStatus, ClampsDownloadedToTheLength) {
  DataVault store(1);
  core engine;
  engine.set_data_vault(&store);
  status over{};
  over.total_filelength = 100;
  over.total_downloaded = 150;
  over.http_download_speed = 2.5f;
  store.getDownloadStatusInfo()->SetDownloadStatus("a.flv", over);
  status out{};
  // With one record, 150 downloaded exceeds the length 100 and comes back as 100.
  engine.get_status(&out);
  EXPECT_EQ(out.total_filelength, 100u);
  EXPECT_EQ(out.total_downloaded, 100u);
  EXPECT_EQ(out.http_download_speed, 2.5f);

  status under{};
  under.total_filelength = 100;
  under.total_downloaded = 40;
  store.getDownloadStatusInfo()->SetDownloadStatus("b.flv", under);
  // The clamp is on the sums, not each record: 150 + 40 = 190 stays under 100 + 100 = 200.
  engine.get_status(&out);
  EXPECT_EQ(out.total_filelength, 200u);
  EXPECT_EQ(out.total_downloaded, 190u);
  // A null out pointer must be accepted without writing anything.
  engine.get_status(nullptr);
}

TEST(GetStatus, WithoutAStoreTheRecordIsUntouched) {
  core engine;
  engine.set_data_vault(nullptr);
  status out{};
  out.total_filelength = 77;
  out.http_accelerator_count = 5;
  // With no store, the fields already in out are left as they were.
  engine.get_status(&out);
  EXPECT_EQ(out.total_filelength, 77u);
  EXPECT_EQ(out.http_accelerator_count, 5u);
}

TEST(Engine, OperationsOnUnknownAddressesAnswerZero) {
  // Captures the log so the warning from add_download can be checked.
  core_testing::log_capture log;
  core engine;
  char buffer[16];
  EXPECT_EQ(engine.read("http://127.0.0.1/v/x.flv", 0, 0, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(engine.get_length("http://127.0.0.1/v/x.flv"), 0);
  EXPECT_EQ(engine.remove_download("http://127.0.0.1/v/x.flv"), 0);
  // Null addresses get the same zero answers as unknown ones.
  EXPECT_EQ(engine.read(nullptr, 0, 0, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(engine.get_length(nullptr), 0);
  EXPECT_EQ(engine.remove_download(nullptr), 0);
  // These results are not checked; the calls only have to return.
  engine.find_download(nullptr);
  engine.find_download("x");
  engine.add_download(nullptr, "a.flv");
  engine.add_download("http://127.0.0.1/v/x.flv", nullptr);
  EXPECT_TRUE(log.contains("add_download without an address or a cache file name, ignored"));
  EXPECT_FALSE(engine.start(nullptr));
  EXPECT_EQ(engine.find_job("http://127.0.0.1/v/x.flv"), nullptr);
  int context = 0;
  // set_context answers with the pointer's value widened to int64_t.
  EXPECT_EQ(engine.set_context(&context), int64_t(reinterpret_cast<intptr_t>(&context)));
}

}  // namespace
