// The gateway with a fake UPnP client: the probe that learns the local address (a loopback
// listener), requests that wait for the client and are handed to it, handles, notices and the
// pause after a failed probe.
#include "peers/upnp_gateway.h"


#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/counting_tcp.h"
#include "fakes/fake_clock.h"
#include "fakes/loopback.h"
#include "net/tcp_module.h"
#include "peers/upnp_client.h"

namespace livepeer {
namespace {

// Counts every notice it receives, so the test can check that a gateway with no client never sends
// one.
class NoHandler : public I_upnp_handler {
 public:
  void on_port_mapped(upnp_mapping_t, uint16_t, bool) override { ++calls; }
  int calls = 0;
};

// Moved here unchanged from the server clients' suite.
TEST(UpnpGateway, HandlesAreNeverReused) {
  // The gateway hands out handles even though no client exists; the checks below expect two
  // distinct nonzero handles, no external address, no work from a step and no notice.
  std::unique_ptr<I_upnp_gateway> g(create_upnp_gateway());
  NoHandler h;
  const upnp_mapping_t a = g->map_port(20800, 1, &h);
  const upnp_mapping_t b = g->map_port(20801, 1, &h);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  // Unmapping a handle twice, or unmapping a value that was never issued, must be harmless. A
  // later handle still differs from the released one.
  g->unmap_port(a);
  g->unmap_port(a);
  g->unmap_port(12345);
  const upnp_mapping_t c = g->map_port(20800, 1, &h);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(g->external_ip(), 0u);
  EXPECT_FALSE(g->step());
  EXPECT_EQ(h.calls, 0);
}

// Shared by the fixture and every FakeClient it builds, so the test can read what the gateway
// handed to the client. The test sets `refuse` and `external` to steer the fake.
struct ClientLog {
  std::vector<std::tuple<uint32_t, std::string>> made;  // local address, report address
  std::vector<std::tuple<upnp_mapping_t, uint16_t, int, I_upnp_handler*>> added;
  std::vector<upnp_mapping_t> removed;
  bool refuse = false;
  uint32_t external = 0;
  int runs = 0;
};

// Records each call in the shared log. Its ids start at 500, so a notice that carries a client id
// instead of a gateway handle fails the equality checks.
class FakeClient : public I_upnp_client {
 public:
  explicit FakeClient(ClientLog* log) : log_(log) {}
  bool run() override {
    ++log_->runs;
    return false;
  }
  upnp_mapping_t add_mapping(uint16_t port, int protocol, I_upnp_handler* handler) override {
    // A refused add returns 0 and records nothing; this is the failed mapping the gateway has to
    // handle.
    if (log_->refuse) return 0;
    const upnp_mapping_t id = next_++;
    log_->added.emplace_back(id, port, protocol, handler);
    return id;
  }
  void remove_mapping(upnp_mapping_t m) override { log_->removed.push_back(m); }
  uint32_t external_ip() const override { return log_->external; }

 private:
  ClientLog* log_;
  upnp_mapping_t next_ = 500;
};

// Keeps every notice in arrival order as (handle, port, ok).
class Recorder : public I_upnp_handler {
 public:
  void on_port_mapped(upnp_mapping_t m, uint16_t port, bool ok) override {
    calls.emplace_back(m, port, ok);
  }
  std::vector<std::tuple<upnp_mapping_t, uint16_t, bool>> calls;
};

class UpnpGatewayProbe : public ::testing::Test {
 protected:
  // Builds the gateway directly with the given probe address. The client factory logs the local
  // address and report address it receives, and the TCP factory counts connection attempts into
  // `connects`.
  std::unique_ptr<C_upnp_gateway> make(const std::string& probe) {
    upnp_settings s;
    s.probe = probe;
    return std::make_unique<C_upnp_gateway>(
        s,
        [this](uint32_t ip, const std::string& report) {
          log.made.emplace_back(ip, report);
          return std::make_unique<FakeClient>(&log);
        },
        fakes::CountingTcp::factory(&connects));
  }
  // Steps until `done` or two seconds of real time; the engine's poll waits up to 1 ms.
  template <typename F>
  bool step_until(C_upnp_gateway& g, F done) {
    // The probe uses a real loopback socket, so the bound is wall-clock time. Returning false lets
    // ASSERT_TRUE report a hang instead of looping forever.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g.step();
    }
    return true;
  }

  // The factories capture `this`, so these members must outlive the gateway made in each test
  // body.
  ClientLog log;
  int connects = 0;
};

TEST_F(UpnpGatewayProbe, RequestsWaitForTheClientAndKeepTheirHandle) {
  fakes::LoopbackPort probe(true);
  auto g = make(probe.address());
  Recorder module;
  // The handle comes back at once while the request waits for the client.
  const upnp_mapping_t waiting = g->map_port(20800, 1, &module);
  const upnp_mapping_t dropped = g->map_port(20801, 1, &module);
  ASSERT_NE(waiting, 0u) << "a handle at once, before the probe";
  // A request dropped while it waits is never handed to the client, so the log later shows only
  // port 20800.
  g->unmap_port(dropped);
  g->set_report_url("10.9.0.5:5252/upnp_log");
  EXPECT_EQ(g->external_ip(), 0u);

  ASSERT_TRUE(step_until(*g, [&] { return g->has_client(); }));
  EXPECT_EQ(g->probe_state(), "connected");
  ASSERT_EQ(log.made.size(), 1u);
  // The probe connected to a loopback listener, so the local address is INADDR_LOOPBACK. The
  // report address is the one set before the client was made.
  EXPECT_EQ(log.made[0], std::make_tuple(uint32_t(INADDR_LOOPBACK), "10.9.0.5:5252/upnp_log"))
      << "the probe's local address and the report address of the time";
  ASSERT_EQ(log.added.size(), 1u) << "handed over on the step that has the client";
  EXPECT_EQ(g->waiting(), 0u);
  const auto [client_id, port, protocol, handler] = log.added[0];
  EXPECT_EQ(port, 20800);
  EXPECT_EQ(protocol, 1);

  // The handler passed to the client turns the client id back into the gateway handle `waiting`.
  // The port is passed on exactly as given.
  handler->on_port_mapped(client_id, 20801, true);
  ASSERT_EQ(module.calls.size(), 1u);
  EXPECT_EQ(module.calls[0], std::make_tuple(waiting, uint16_t(20801), true));
  handler->on_port_mapped(client_id + 99, 1, true);
  EXPECT_EQ(module.calls.size(), 1u) << "notices of unknown mappings go nowhere";

  // external_ip reads the client's value on each call; no step is needed.
  log.external = 0x0B16212C;
  EXPECT_EQ(g->external_ip(), 0x0B16212Cu);
  g->set_report_url("other:1/x");
  // Twenty steps with a client bring no second probe connection and no second client.
  for (int i = 0; i < 20; ++i) g->step();
  EXPECT_EQ(log.made.size(), 1u) << "a later report address changes nothing";
  EXPECT_EQ(connects, 1);

  // Once a client exists, map_port goes straight to add_mapping.
  const upnp_mapping_t direct = g->map_port(20802, 1, &module);
  ASSERT_EQ(log.added.size(), 2u);
  g->unmap_port(direct);
  g->unmap_port(waiting);
  g->unmap_port(9999);
  // Removals use the client ids in call order; the unknown handle 9999 reaches nothing.
  EXPECT_EQ(log.removed, (std::vector<upnp_mapping_t>{std::get<0>(log.added[1]), client_id}));
}

TEST_F(UpnpGatewayProbe, RefusedRequests) {
  fakes::LoopbackPort probe(true);
  auto g = make(probe.address());
  Recorder module;
  log.refuse = true;
  const upnp_mapping_t waiting = g->map_port(20800, 1, &module);
  ASSERT_TRUE(step_until(*g, [&] { return g->has_client(); }));
  // This step tries the handover and the client refuses it, so the request stays waiting.
  g->step();
  EXPECT_EQ(g->waiting(), 1u) << "refused while handed over: it keeps waiting";
  EXPECT_EQ(g->map_port(20801, 1, &module), 0u) << "refused in map_port: none";
  log.refuse = false;
  // The next step tries the handover again, and now it succeeds.
  g->step();
  EXPECT_EQ(g->waiting(), 0u);
  ASSERT_EQ(log.added.size(), 1u);
  g->unmap_port(waiting);
  EXPECT_EQ(log.removed.size(), 1u);
}

TEST_F(UpnpGatewayProbe, FailedProbeIsRetriedAfterAGrowingPause) {
  fakes::FakeClock clock(1000);
  fakes::LoopbackPort refused(false);
  auto g = make(refused.address());
  // Each refused probe doubles the pause on the fake clock: 1000, 2000, then 4000.
  for (uint32_t pause : {1000u, 2000u, 4000u}) {
    const int before = connects;
    // First wait for one more connect, then for an empty probe_state, which shows the refusal was
    // noticed.
    ASSERT_TRUE(step_until(*g, [&] { return connects == before + 1; }));
    ASSERT_TRUE(step_until(*g, [&] { return g->probe_state().empty(); })) << "refused";
    // One unit short of the pause, no new connect happens. The final unit lets the next round's
    // connect go ahead.
    clock.advance(pause - 1);
    g->step();
    EXPECT_EQ(connects, before + 1) << "still in the pause of " << pause;
    clock.advance(1);
  }
  EXPECT_FALSE(g->has_client());
  EXPECT_TRUE(log.made.empty());
}

TEST_F(UpnpGatewayProbe, NoOrBadProbeHostContactsNothing) {
  fakes::FakeClock clock(1000);
  // With an empty probe address, steps report no work and nothing is contacted.
  auto g = make("");  // no probe: nothing at all
  Recorder module;
  g->map_port(20800, 1, &module);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(g->step());
  EXPECT_EQ(connects, 0);

  // The host part is empty, so the lookup fails before any connect and the state stays empty.
  auto bad = make(":80");  // no host: the lookup fails
  bad->step();
  bad->step();
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(bad->probe_state(), "");
}

}  // namespace
}  // namespace livepeer
