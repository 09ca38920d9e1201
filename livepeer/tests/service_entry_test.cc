// The service's outer shell with fake registry and control port made through the factories.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "service/command_parser.h"
#include "service/livepeer.h"
#include "platform/clock.h"
#include "platform/scm.h"
#include "service/service_entry.h"

namespace livepeer {
namespace {

using namespace platform::scm;

// Counters shared by the test thread and the service thread through `g`, which SetUp creates and
// TearDown deletes. They are atomic because the service thread writes them.
struct Shared {
  std::atomic<int> registries_alive{0};
  std::atomic<int> registry_steps{0};
  std::atomic<int> parser_steps{0};
  std::atomic<int> busy_passes{0};  // registry steps that report work before going idle
  std::atomic<bool> last_pass_busy{false};
  std::atomic<uint16_t> amf_port{1936};
  std::atomic<int> sleeps_after_busy{0};
  std::atomic<int> idle_sleeps{0};
  std::atomic<pthread_t> service_thread{};
};
Shared* g = nullptr;

class FakeRegistry : public I_livepeer {
 public:
  // Counts live registries, so a test can see that the service has destroyed its registry.
  FakeRegistry() { ++g->registries_alive; }
  ~FakeRegistry() override { --g->registries_alive; }
  uint16_t start_amf(uint16_t) override { return g->amf_port; }
  uint32_t create(const create_params&) override { return 0; }
  uint32_t destroy(uint32_t) override { return 0; }
  bool query_state(const stream_ids&, runtime_output&) override { return false; }
  bool query_parameters(const stream_ids&, char*, uint32_t) override { return false; }
  bool step() override {
    // Records the calling thread so FakeClock can tell which sleeps belong to the service thread.
    g->service_thread = pthread_self();
    int n = ++g->registry_steps;
    // Reports work for the first busy_passes steps. With busy_passes = 2000, steps 1 to 2000 are
    // busy and step 2001 onward is idle.
    bool busy = n <= g->busy_passes;
    g->last_pass_busy = busy;
    return busy;
  }
  I_config_session* set_rules(I_config_session*) override { return nullptr; }
};

class FakeParser : public C_command_parser {
 public:
  using C_command_parser::C_command_parser;
  bool init() override { return true; }
  bool step() override {
    ++g->parser_steps;
    return false;
  }
};

// Counts the sleeps of the service thread and checks that each follows an idle pass.
class FakeClock : public platform::Clock {
 public:
  uint32_t tick_ms() override { return platform::system_clock().tick_ms(); }
  int64_t unix_seconds() override { return platform::system_clock().unix_seconds(); }
  void sleep_ms(uint32_t ms) override {
    // Only the service thread's sleeps are counted, and each is sorted by whether the registry's
    // last pass was busy.
    if (pthread_equal(pthread_self(), g->service_thread.load())) {
      if (g->last_pass_busy) ++g->sleeps_after_busy;
      else ++g->idle_sleeps;
    }
    platform::system_clock().sleep_ms(ms);
  }
};

class ServiceEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // `g` is created before the factories that build fakes are installed. The registry directory
    // is a fresh temporary folder named through the environment.
    g = new Shared();
    char tmpl[] = "/tmp/orvo-svc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ORVO_REGISTRY_DIR", dir_.c_str(), 1);
    set_livepeer_factory([] { return new FakeRegistry(); });
    set_command_parser_factory([](I_livepeer* r) { return new FakeParser(r); });
    platform::set_clock(&clock_);
  }
  void TearDown() override {
    // The clock and factories are cleared before `g` is deleted.
    platform::set_clock(nullptr);
    set_livepeer_factory(nullptr);
    set_command_parser_factory(nullptr);
    delete g;
    g = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }

  // Creates the service record that ServiceMain needs to register its control handler. The last
  // test leaves this out on purpose.
  static void install_record() {
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, 0u);
    SC_HANDLE s = CreateServiceA(m, kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "svchost.exe -k orvo_p2p_bc",
                                 nullptr, nullptr, "", nullptr, nullptr);
    ASSERT_NE(s, 0u);
    CloseServiceHandle(s);
    CloseServiceHandle(m);
  }

  template <class F>
  static bool within(std::chrono::milliseconds limit, F&& f) {
    // Runs `f` on its own thread. If it misses the limit, within still waits for it and then
    // returns false.
    auto fut = std::async(std::launch::async, std::forward<F>(f));
    if (fut.wait_for(limit) != std::future_status::ready) {
      fut.wait();  // a hang fails the test; ctest's time-out ends the process if it never returns
      return false;
    }
    return true;
  }

  static std::vector<SERVICE_STATUS> states() {
    std::vector<SERVICE_STATUS> out;
    for (const StatusRecord& r : read_status_log(kServiceName)) out.push_back(r.status);
    return out;
  }

  std::string dir_;
  FakeClock clock_;
};

TEST_F(ServiceEntry, StopReturnsOnlyAfterTheFrameIsGone) {
  service_handle* h = service_start();
  // After a successful start exactly one registry exists, and service_stop has destroyed it by the
  // time it returns.
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(g->registries_alive, 1);
  service_stop(h);
  EXPECT_EQ(g->registries_alive, 0);
}

TEST_F(ServiceEntry, NoRtmpPortMeansNoServiceAndNoThreadLeft) {
  // With RTMP port 0 the start fails: no registry remains and the control port is never stepped.
  g->amf_port = 0;
  EXPECT_EQ(service_start(), nullptr);
  EXPECT_EQ(g->registries_alive, 0);
  EXPECT_EQ(g->parser_steps, 0);
}

TEST_F(ServiceEntry, BothStepsRunAndSleepFollowsOnlyIdlePasses) {
  // The registry reports work for 2000 steps. The test then waits for 20 idle sleeps, or at most
  // 20 s.
  g->busy_passes = 2000;
  service_handle* h = service_start();
  ASSERT_NE(h, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g->idle_sleeps < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service_stop(h);
  EXPECT_GE(g->registry_steps, 2000);
  // The control port is stepped even while the registry keeps reporting work.
  EXPECT_GE(g->parser_steps, g->registry_steps - 1);
  // No sleep may follow a busy pass.
  EXPECT_EQ(g->sleeps_after_busy, 0);
  EXPECT_GE(g->idle_sleeps, 20);
}

TEST_F(ServiceEntry, ServiceMainReportsTheStatesAndStopsOnTheStopControl) {
  install_record();
  std::thread main([] { ServiceMain(0, nullptr); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Wait for the RUNNING report itself to be logged, not only for the state to change.
  while (states().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(service_current_state(), SERVICE_RUNNING);

  // Five reports are expected: START_PENDING, RUNNING, RUNNING again from INTERROGATE,
  // STOP_PENDING, and STOPPED.
  service_control_handler(SERVICE_CONTROL_INTERROGATE);  // re-reports, changes nothing
  EXPECT_EQ(service_current_state(), SERVICE_RUNNING);
  service_control_handler(SERVICE_CONTROL_STOP);
  main.join();
  EXPECT_EQ(g->registries_alive, 0);

  auto s = states();
  ASSERT_EQ(s.size(), 5u);
  struct Expect { uint32_t state, wait, accepted; } want[] = {
      {SERVICE_START_PENDING, 500, 0},
      {SERVICE_RUNNING, 0, SERVICE_ACCEPT_STOP},
      {SERVICE_RUNNING, 0, SERVICE_ACCEPT_STOP},
      {SERVICE_STOP_PENDING, 500, SERVICE_ACCEPT_STOP},
      {SERVICE_STOPPED, 0, SERVICE_ACCEPT_STOP},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].dwCurrentState, want[i].state);
    EXPECT_EQ(s[i].dwWaitHint, want[i].wait);
    EXPECT_EQ(s[i].dwControlsAccepted, want[i].accepted);
    EXPECT_EQ(s[i].dwServiceType, SERVICE_WIN32_SHARE_PROCESS);
    EXPECT_EQ(s[i].dwWin32ExitCode, NO_ERROR);
    EXPECT_EQ(s[i].dwCheckPoint, 0u);
  }
}

TEST_F(ServiceEntry, ServiceMainAfterThreeFailedStartsReportsStoppedWithAnError) {
  install_record();
  // With RTMP port 0 every start fails. Only START_PENDING is reported, and then STOPPED with
  // service-specific error 1.
  g->amf_port = 0;
  ASSERT_TRUE(within(std::chrono::seconds(20), [] { ServiceMain(0, nullptr); }));
  auto s = states();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(s[0].dwWaitHint, 500u);
  EXPECT_EQ(s[1].dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s[1].dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(s[1].dwServiceSpecificExitCode, 1u);
  EXPECT_EQ(g->registries_alive, 0);
}

TEST_F(ServiceEntry, ServiceMainWithoutHandlerRegistrationReturns) {
  // Not installed: the registration fails, and nothing could deliver the stop control.
  ASSERT_TRUE(within(std::chrono::seconds(20), [] { ServiceMain(0, nullptr); }));
  EXPECT_EQ(g->registries_alive, 0);
  // No status is reported at all.
  EXPECT_TRUE(states().empty());
}

}  // namespace
}  // namespace livepeer
