// The self-update object's pacing and lifetime, with a recording engine, a clock the test moves
// and worker hooks the test controls.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_engine.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "scoped_env.h"
#include "service/auto_update.h"
#include "update_fixture.h"

namespace livepeer {
namespace {

using namespace livepeer::testing;
using fakes::FakeEngine;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// Drives C_auto_update through its callbacks to check how it paces retries, when it stops and how
// its destructor waits. Each test calls step() and the engine callbacks i_onConnect, i_onData and
// i_onBreak by hand. A FakeEngine records each connect, the bytes sent and the connections closed,
// and hooks replace name resolution and package installation. TestClock makes tick_ms move only
// when a test adds to it, so a 1000 ms pause can be checked to the tick. gate holds a hook open so
// that a test can destroy the object while the worker is inside it.
const char kPage[] = "http://127.0.0.1:8080/bc_core_update.htm?";

// Ticks move only when the test says so; sleeping takes real time (so that the worker neither
// spins nor moves the clock), from any thread.
class TestClock : public platform::Clock {
 public:
  // Installs itself as the process clock and removes itself in the destructor. Tests declare it
  // before the object under test, so the clock is destroyed after that object.
  TestClock() { platform::set_clock(this); }
  ~TestClock() override { platform::set_clock(nullptr); }
  uint32_t tick_ms() override { return tick; }
  // Derived from the tick, so wall time moves with it: 1 s per 1000 ticks.
  int64_t unix_seconds() override { return 1700000000 + tick / 1000; }
  void sleep_ms(uint32_t ms) override { platform::system_clock().sleep_ms(ms); }
  // Atomic because other threads read it while the test adds to it.
  std::atomic<uint32_t> tick{5000};
};

// Waits (a bounded time) for a condition another thread makes true.
template <typename F>
bool eventually(F done, int ms = 10000) {
  // Polls once a millisecond and gives up at the deadline, so a broken flow fails an assertion
  // instead of hanging the run.
  const auto deadline = steady::now() + milliseconds(ms);
  while (!done()) {
    if (steady::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A real descriptor to hand to i_onConnect, so a test can see whether the object closes it: fcntl
// on a closed descriptor returns -1.
int dev_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

C_auto_update::hooks resolving_to_loopback() {
  C_auto_update::hooks h;
  h.resolve = [](const std::string&, uint32_t& ip, uint16_t& port) {
    ip = 0x7F000001;
    port = 8080;
    return true;
  };
  return h;
}

// Steps until the engine saw `count` connects.
bool step_until_connects(C_auto_update& u, FakeEngine& e, size_t count) {
  // step is repeated because the connect follows the worker's resolution, which may finish only
  // after several steps.
  return eventually([&] {
    u.step();
    return e.connects.size() >= count;
  });
}

// Answers the connect the engine saw last with `answer`, as one piece of data.
void answer_last_connect(C_auto_update& u, FakeEngine& e, const std::string& answer) {
  // Takes the newest recorded connect, since earlier ones belong to attempts that already failed
  // or were answered.
  const auto call = e.connects.back();
  u.i_onConnect(dev_null(), call.pending, call.ctx);
  const conn_t c = e.last_attached;
  // The whole answer arrives in one call, on the connection the engine attached during
  // i_onConnect.
  u.i_onData(c, reinterpret_cast<const uint8_t*>(answer.data()), uint32_t(answer.size()), call.ctx);
}

TEST(UpdatePacing, FailedResolutionsRetryOnceASecond) {
  TestClock clock;
  library_folder f;
  FakeEngine engine;
  std::mutex lock;
  std::vector<uint32_t> calls;
  C_auto_update::hooks h;
  // Fails the first three resolutions and succeeds on the fourth, recording the tick of each. The
  // mutex guards calls because the hook and the asserts run on different threads.
  h.resolve = [&](const std::string& address, uint32_t& ip, uint16_t& port) {
    EXPECT_EQ(address, kPage);
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(clock.tick);
    ip = 0x7F000001;
    port = 8080;
    return calls.size() > 3;
  };
  C_auto_update update(kPage, &engine, f.lib, h);
  // Each pass moves the clock 10 ticks and sleeps 2 ms of real time, so the worker sees the tick
  // advance between steps.
  const bool connected = eventually([&] {
    update.step();
    clock.tick += 10;
    std::this_thread::sleep_for(milliseconds(2));
    return !engine.connects.empty();
  }, 30000);
  ASSERT_TRUE(connected);
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(calls.size(), 4u);
  // Consecutive resolutions must be at least 1000 ticks apart, with 500 ticks of slack for the
  // 10-tick steps and thread timing.
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i] - calls[i - 1], 1000u);
    EXPECT_LT(calls[i] - calls[i - 1], 1500u);
  }
  EXPECT_STREQ(update.state_text(), "version_server_connecting");
  EXPECT_EQ(engine.connects[0].timeout, C_auto_update::kConnectTimeout);
}

TEST(UpdatePacing, FailedConnectsBreaksAndSendsRetryAfterASecond) {
  TestClock clock;
  library_folder f;
  FakeEngine engine;
  C_auto_update update(kPage, &engine, f.lib, resolving_to_loopback());
  ASSERT_TRUE(step_until_connects(update, engine, 1));
  EXPECT_EQ(engine.connects[0].ip, 0x7F000001u);
  EXPECT_EQ(engine.connects[0].port, 8080);

  // Each failure in turn: the next attempt comes 1000 ms later, not before.
  const std::vector<std::string> failures = {"connect failed", "break", "send failed"};
  // Each failure answers the newest connect in one of three ways: a -1 descriptor for a failed
  // connect, a live connection that then breaks, or one whose request cannot be sent. In the last
  // two cases the connection must be closed.
  for (const std::string& failure : failures) {
    const auto call = engine.connects.back();
    if (failure == "connect failed") {
      update.i_onConnect(-1, call.pending, call.ctx);
    } else {
      engine.send_ok = failure != "send failed";
      update.i_onConnect(dev_null(), call.pending, call.ctx);
      const conn_t c = engine.last_attached;
      EXPECT_EQ(engine.last_nagle, 1) << failure;
      // The request line carries the path and query of the page address.
      EXPECT_EQ(engine.sent[c].rfind("GET /bc_core_update.htm? HTTP/1.1\r\n", 0), 0u) << failure;
      if (failure == "break") update.i_onBreak(c, call.ctx);
      EXPECT_TRUE(engine.closed.count(c)) << failure;
    }
    const size_t before = engine.connects.size();
    // 999 ticks and 20 steps must not start a new attempt; the 1000th tick must, within a single
    // step.
    clock.tick += 999;
    for (int i = 0; i < 20; ++i) update.step();
    EXPECT_EQ(engine.connects.size(), before) << failure;
    clock.tick += 1;
    update.step();
    EXPECT_EQ(engine.connects.size(), before + 1) << failure;
    EXPECT_STREQ(update.state_text(), "version_server_connecting") << failure;
  }
  engine.send_ok = true;

  // A stale connect (of a request that is gone) is closed, not taken.
  const int fd = dev_null();
  // 424242 names no pending request, so the descriptor is closed, which fcntl then reports as -1.
  update.i_onConnect(fd, 424242, nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(UpdatePacing, AnAddressThatCannotMakeARequestEndsTheUpdate) {
  TestClock clock;
  library_folder f;
  FakeEngine engine;
  // A path of 4100 characters: the state text names the page, and no further connect follows even
  // after 5000 ticks.
  const std::string page = "http://127.0.0.1:8080/" + std::string(4100, 'a') + "?";
  C_auto_update update(page, &engine, f.lib, resolving_to_loopback());
  ASSERT_TRUE(step_until_connects(update, engine, 1));
  update.i_onConnect(dev_null(), engine.connects[0].pending, engine.connects[0].ctx);
  EXPECT_EQ(update.state_text(), "access answer 0: " + page);
  clock.tick += 5000;
  for (int i = 0; i < 20; ++i) update.step();
  EXPECT_EQ(engine.connects.size(), 1u);
}

TEST(UpdatePacing, TheWorkerStopsDuringItsPause) {
  library_folder f;
  FakeEngine engine;
  std::atomic<int> calls{0};
  C_auto_update::hooks h;
  // Every resolution fails, so after the first call the worker enters its 1 s pause.
  h.resolve = [&](const std::string&, uint32_t&, uint16_t&) {
    ++calls;
    return false;
  };
  auto update = std::make_unique<C_auto_update>(kPage, &engine, f.lib, h);
  ASSERT_TRUE(eventually([&] {
    update->step();
    return calls > 0;
  }));
  std::this_thread::sleep_for(milliseconds(20));
  const auto start = steady::now();
  // Destruction must cut that pause short: reset returns within 200 ms, and the hook is not called
  // again.
  update.reset();
  // Well inside the 1 s pause.
  EXPECT_LT(steady::now() - start, milliseconds(200));
  EXPECT_EQ(calls, 1);
}

// A hook that blocks until the test lets it go.
struct gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  // Marks the hook as entered, then blocks until open is set, or for at most eventually's 10 s.
  void pass() {
    entered = true;
    eventually([this] { return open.load(); });
  }
};

// Destroys `update` on another thread; it must still be waiting after 100 ms, and return once the
// gate opens.
void destroy_while_blocked(std::unique_ptr<C_auto_update>& update, gate& g) {
  std::atomic<bool> done{false};
  // reset runs on its own thread because the destructor blocks while the hook is held.
  std::thread t([&] {
    update.reset();
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(done);
  g.open = true;
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  t.join();
}

TEST(UpdateLifetime, DestructionWaitsForAResolution) {
  library_folder f;
  FakeEngine engine;
  gate g;
  C_auto_update::hooks h;
  // Holds the first resolution inside the hook, which the destructor must wait for.
  h.resolve = [&](const std::string&, uint32_t&, uint16_t&) {
    g.pass();
    return true;
  };
  auto update = std::make_unique<C_auto_update>(kPage, &engine, f.lib, h);
  ASSERT_TRUE(eventually([&] {
    update->step();
    return g.entered.load();
  }));
  destroy_while_blocked(update, g);
}

TEST(UpdateLifetime, DestructionWaitsForAnInstallationAndFreesItsData) {
  library_folder f;
  FakeEngine engine;
  gate g;
  C_auto_update::hooks h = resolving_to_loopback();
  // Receives the downloaded body, the version the page offered and the library folder, then
  // blocks, and returns a non-empty text.
  h.install = [&](const install_job& job) {
    EXPECT_EQ(job.package, "PKG-BYTES");
    EXPECT_EQ(job.offered_version, 22);
    EXPECT_EQ(job.library_path, f.lib);
    g.pass();
    return std::string("not newer");
  };
  auto update = std::make_unique<C_auto_update>(kPage, &engine, f.lib, h);
  ASSERT_TRUE(step_until_connects(*update, engine, 1));
  const std::string page =
      "[BC_CORE_VERSION]\ncore_version=22\nurl=http://127.0.0.1:8080/v22.zip\n";
  // First the version page offering version 22 with its package url, then the 9-byte package
  // itself. Each answer must close its connection, and the second connect comes only after the
  // first answer.
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page,
      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nPKG-BYTES",
  };
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(step_until_connects(*update, engine, i + 1));
    answer_last_connect(*update, engine, answers[i]);
    EXPECT_TRUE(engine.closed.count(engine.last_attached));
  }
  // With the package received, the state is update_file and the worker goes on to call install.
  EXPECT_STREQ(update->state_text(), "update_file");
  ASSERT_TRUE(eventually([&] { return g.entered.load(); }));
  destroy_while_blocked(update, g);
}

// What the object logs while this lives.
struct log_capture {
  std::string text;
  log_capture() {
    // Appends every log line to text; the destructor removes the sink so that no later log writes
    // into a destroyed capture.
    platform::set_log_sink([this](platform::LogChannel, std::string_view t) { text.append(t); });
  }
  ~log_capture() { platform::set_log_sink(nullptr); }
};

// A key that is set but cannot be used refuses every package, but the page's rules still count.
TEST(UpdateKey, AnUnusableKeyRefusesOnlyTheInstall) {
  library_folder f;
  signing_key other("ec");
  const std::string missing = f.path("missing.pem");
  const std::string page =
      "[BC_CORE_VERSION]\ncore_version=22\nurl=http://127.0.0.1:8080/v22.zip\n[RULES]\ndelay_last=600\n";
  // Two unusable keys: a path to no file, and the public key made by signing_key other.
  for (const std::string& key_path : {missing, other.public_pem}) {
    SCOPED_TRACE(key_path);
    ScopedEnv key("ORVO_LIVE_UPDATE_KEY", key_path.c_str());
    log_capture log;
    FakeEngine engine;
    C_auto_update::hooks h = resolving_to_loopback();
    std::atomic<int> installs{0};
    h.install = [&](const install_job&) {
      ++installs;
      return std::string();
    };
    {
      C_auto_update update(kPage, &engine, f.lib, h);
      ASSERT_TRUE(step_until_connects(update, engine, 1));
      answer_last_connect(update, engine,
                          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
      // Steps, a real 20 ms pause and more steps give the worker time to reach the key check.
      for (int i = 0; i < 50; ++i) update.step();
      std::this_thread::sleep_for(milliseconds(20));
      for (int i = 0; i < 50; ++i) update.step();
      EXPECT_STREQ(update.state_text(), "install failed: key");
      // The page's RULES section is still readable although the install was refused.
      ASSERT_NE(update.get_session("RULES"), nullptr);
      EXPECT_EQ(update.get_session("RULES")->get_int("delay_last", 0), 600);
      EXPECT_EQ(engine.connects.size(), 1u);
    }
    EXPECT_EQ(installs, 0);
    // The failure is logged as exactly one line naming the key path.
    EXPECT_EQ(log.text, "self-update failed: key: cannot use the update key " + key_path + "\n");
  }

  // Without an update host the key is never looked at.
  ScopedEnv key("ORVO_LIVE_UPDATE_KEY", missing.c_str());
  FakeEngine engine;
  C_auto_update idle("", &engine, f.lib);
  idle.step();
  EXPECT_STREQ(idle.state_text(), "not_start");
}

}  // namespace
}  // namespace livepeer
