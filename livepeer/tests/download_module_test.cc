// The download module over fakes: engine, gateway, sink, storage, tracker and log server, and a
// clock the tests move. The time server is the real client; its connects are completed with
// loopback sockets through the module's own socket dispatch.
#include "module/download_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/fake_parts.h"
#include "fakes/fake_source.h"
#include "fakes/loopback.h"
#include "fakes/peer_contexts.h"
#include "fakes/server_side.h"
#include "platform/log.h"
#include "shared/coding.h"
#include "peers/peer_messages.h"
#include "module/segment_format.h"
#include "segment_maker.h"
#include "module/storage.h"

namespace livepeer {
namespace {

using namespace fakes;

constexpr uint32_t kLoopback = 0x7F000001;
// The adapter MAC every env returns. Its first six bytes become bytes 6 to 11 of the peer id.
const std::array<uint8_t, 8> kMac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0, 0};

class FakeSystem : public I_system {
 public:
  // Only "core_version" is answered, and only while `core` is non-empty. Otherwise the result is
  // null, which the runtime record shows as core version 0.
  const char* get(const char* name) override {
    return std::strcmp(name, "core_version") == 0 && !core.empty() ? core.c_str() : nullptr;
  }
  std::string core = "21";
};

// The real client, telling the tests when it steps and goes.
class LoggedTimeServer : public C_time_server {
 public:
  LoggedTimeServer(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                   I_time_data_handler* h, Events* events)
      : C_time_server(ids, ip, port, tcp, h), events_(events) {}
  ~LoggedTimeServer() override { note(events_, "~time_server"); }
  bool step() override {
    note(events_, "time.step");
    return C_time_server::step();
  }

 private:
  Events* events_;
};

// Extra headers go between Content-Length and the blank line. Each one must end in "\r\n".
std::string http(const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "\r\n" + body;
}

// The reply the time server parses: address, server time, path, a count, then one line per
// segment. A negative `count` writes the real number of lines. A given count lets a test send a
// count that does not match the lines.
std::string answer_text(const std::string& ip, const std::vector<std::string>& lines,
                        int count = -1) {
  std::string t = "your_ip=" + ip + "\nserver_time=1699999990\npath=/live/cctv1/seg.dat\ncount=" +
                  std::to_string(count < 0 ? int(lines.size()) : count) + "\n";
  for (const std::string& l : lines) t += l + "\n";
  return t;
}

class ModuleTest : public ::testing::Test {
 protected:
  // The fake clock starts at tick 10000 with local time 1700000000. That is why timers and
  // first_answer_tick read 10000 and segment times are shifted by 10 s against server_time
  // 1699999990.
  ModuleTest() : clock_(10000, 1700000000) { nat_events_ = &events_; }
  // The module is destroyed before any member, so its teardown still reaches the fakes, the events
  // and the clock. tweak_env_ is declared after m_ and would otherwise go first.
  ~ModuleTest() override { m_.reset(); }

  create_params params() const {
    create_params p;
    p.program_id = program_id_;
    p.stream_id = "800k";
    p.tracker = "10.0.0.2:9001";
    p.time_server = "127.0.0.1:8765";
    p.broker = "10.0.0.3:9000";
    p.dts = "10.0.0.4:9004";
    p.log_server = "10.0.0.5:5300";
    p.http_source = "10.0.0.6:80";
    // params() is const, and the module takes non-const pointers to the gateway and the system.
    p.upnp_gateway = const_cast<FakeGateway*>(&gateway_);
    p.system = const_cast<FakeSystem*>(&system_);
    return p;
  }

  download_env env() {
    download_env e;
    // random_ is read on each call. ConstructionAndStart shows lan_rank 7 from 1237, which matches
    // lan_rank = random % 10.
    e.random = [this] { return random_; };
    e.adapter_mac = [this](uint32_t ip) {
      mac_asked_.push_back(ip);
      return kMac;
    };
    // Each probe is recorded in order. A port counts as taken only when it is in taken_.
    e.port_taken = [this](uint16_t port) {
      probed_.push_back(port);
      return taken_.count(port) != 0;
    };
    e.public_is_local = &public_is_local_;
    // The NAT fake copies refused_ports_ when it is made at start, so a test must fill
    // refused_ports_ before make().
    e.make_nat_module = [this](I_nat_handler*) {
      nat_ = new FakeNat;
      nat_->events = nat_events_;
      nat_->open_at_end = &open_at_end_;
      nat_->refused_ports = refused_ports_;
      return nat_;
    };
    e.make_time_server = [this](const stream_ids& ids, uint32_t ip, uint16_t port,
                                I_tcpModule* tcp, I_time_data_handler* h) {
      time_server_args_ = {ip, port};
      return new LoggedTimeServer(ids, ip, port, tcp, h, &events_);
    };
    e.make_tracker = [this](const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                            I_tracker_data_handler* h) {
      tracker_ = new FakeTracker(ids, ip, port, tcp, h, &events_);
      return tracker_;
    };
    // With with_log_server_ false the factory returns null, and the module runs without a log
    // server.
    e.make_log_server = [this](const std::string& address, I_tcpModule* tcp) -> C_log_server* {
      if (!with_log_server_) return nullptr;
      log_ = new FakeLogServer(address, tcp, &events_);
      return log_;
    };
    e.make_storage = [this] {
      storage_ = new FakeStorage(&events_);
      return storage_;
    };
    // Applied last, so a subclass can replace any default factory, or null it to get the module's
    // own client.
    if (tweak_env_) tweak_env_(e);
    return e;
  }

  void make(bool start = true) {
    m_ = std::make_unique<C_download_module>(params(), env());
    // start=false lets a test inspect the module before start() builds the NAT engine and the
    // clients.
    if (start) m_->start(&sink_);
  }

  // Runs the time server's exchange through the module: step, connect from `client_ip`, answer.
  void serve(const std::string& answer, uint32_t client_ip = 0, bool echo_port = false,
             const std::string& headers = "") {
    const size_t before = nat_->connects.size();
    // The step makes the time server ask for a connection. That request is completed with a
    // loopback socket whose client side has address `client_ip`, so the module sees that address
    // as its local one.
    m_->step();
    ASSERT_GT(nat_->connects.size(), before) << "the time server did not ask";
    const FakeNat::connect_call call = nat_->connects.back();
    LoopbackPair pair;
    ASSERT_TRUE(make_loopback(pair, client_ip));
    m_->i_onConnect(pair.take_client(), call.id, call.ctx);
    ASSERT_FALSE(nat_->attached.empty());
    const conn_t c = nat_->attached.back();
    std::string h = headers;
    // Echoing the client's own port tells the module that the loopback address it saw is the real
    // local end.
    if (echo_port) h += "Port: " + std::to_string(pair.client_port) + "\r\n";
    const std::string bytes = http(answer, h);
    EXPECT_TRUE(m_->i_onData(c, reinterpret_cast<const uint8_t*>(bytes.data()),
                             uint32_t(bytes.size()), call.ctx));
  }
  // Parameters, then the first query answer, both over the socket dispatch.
  void first_answer(const std::string& text, uint32_t client_ip = 0, bool echo_port = false) {
    // The time server's first exchange brings the parameters and the second the query answer, so
    // both go through the socket path in that order.
    serve("[download_info]\n", client_ip);
    serve(text, client_ip, echo_port);
  }

  FakeClock clock_;
  Events events_;
  Events* nat_events_;
  FakeGateway gateway_;
  FakeSink sink_;
  FakeSystem system_;
  std::string program_id_ = "cctv1";
  uint32_t random_ = 1234;
  std::set<uint16_t> taken_, refused_ports_;
  std::vector<uint16_t> probed_;
  std::vector<uint32_t> mac_asked_;
  bool public_is_local_ = false;
  bool with_log_server_ = true;
  std::pair<uint32_t, uint16_t> time_server_args_;
  std::set<conn_t> open_at_end_;
  FakeNat* nat_ = nullptr;
  FakeTracker* tracker_ = nullptr;
  FakeLogServer* log_ = nullptr;
  FakeStorage* storage_ = nullptr;
  std::unique_ptr<C_download_module> m_;
  std::function<void(download_env&)> tweak_env_;
};

TEST_F(ModuleTest, ConstructionAndStart) {
  random_ = 1237;
  make(false);
  // lan_rank 7 comes from random 1237. All four timers start at the construction tick 10000, and
  // task_drop is not made yet.
  EXPECT_EQ(m_->lan_rank(), 7);
  EXPECT_EQ(m_->module_phase(), 0u);
  EXPECT_EQ(m_->first_answer_tick(), 10000u);
  struct {
    const char* name;
    uint32_t interval;
  } timers[] = {{"peers_update", 20000}, {"connection_update", 3000}, {"runtime_check", 100},
                {"log_report", 1000}};
  for (const auto& t : timers) {
    const timer_table::entry* e = m_->timers().find(t.name);
    ASSERT_NE(e, nullptr) << t.name;
    EXPECT_EQ(e->last, 10000u) << t.name;
    EXPECT_EQ(e->interval, t.interval) << t.name;
  }
  EXPECT_EQ(m_->timers().find("task_drop"), nullptr);
  EXPECT_EQ(nat_, nullptr);

  EXPECT_TRUE(m_->start(&sink_));
  ASSERT_NE(nat_, nullptr);
  EXPECT_EQ(time_server_args_, std::make_pair(kLoopback, uint16_t(8765)));
  ASSERT_NE(log_, nullptr);
  EXPECT_EQ(log_->address(), "10.0.0.5:5300");
  EXPECT_EQ(m_->storage(), nullptr);
  EXPECT_EQ(m_->tracker(), nullptr);
}

// When no port is given the time server uses 8000 and the log server 5200. An address that does
// not parse becomes 0, and the port default still applies.
TEST_F(ModuleTest, AddressDefaults) {
  struct {
    const char* time_server;
    const char* log_server;
    std::pair<uint32_t, uint16_t> ts;
    const char* log;
  } cases[] = {
      {"127.0.0.1", "10.0.0.5", {kLoopback, 8000}, "10.0.0.5:5200"},
      {"host.example:81", "not an address", {0, 8000}, "0.0.0.0:5200"},
      {"", "", {0, 8000}, "0.0.0.0:5200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_server);
    create_params p = params();
    p.time_server = c.time_server;
    p.log_server = c.log_server;
    C_download_module m(p, env());
    m.start(&sink_);
    EXPECT_EQ(time_server_args_, c.ts);
    EXPECT_EQ(log_->address(), c.log);
  }
}

TEST_F(ModuleTest, FirstAnswerSetsUpPortIdNatTrackerAndMapping) {
  // 20800 is reported taken, so it is never listened on. 20801 passes the probe but its listen is
  // refused. 20802 works, so it becomes the peer port.
  taken_ = {20800};
  refused_ports_ = {20801};
  make();
  // Local address 127.0.0.3, public 10.1.2.3: behind NAT.
  first_answer(answer_text("10.1.2.3", {}), 0x7F000003);
  EXPECT_EQ(probed_, (std::vector<uint16_t>{20800, 20801, 20802}));
  EXPECT_EQ(nat_->listens, (std::vector<uint16_t>{20801, 20802}));
  EXPECT_EQ(m_->peer_port(), 20802);
  EXPECT_TRUE(nat_->open.count(m_->listen_conn()));
  EXPECT_EQ(mac_asked_, (std::vector<uint32_t>{0x7F000003}));

  uint8_t wire[peer_record::kWireSize];
  m_->own_record().encode(wire);
  const uint8_t id[12] = {3, 2, 1, 10, 0x42, 0x51, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(0, std::memcmp(wire, id, 12));
  EXPECT_EQ(m_->own_record().public_ip, 0x0A010203u);
  EXPECT_EQ(m_->own_record().local_ip, 0x7F000003u);
  EXPECT_EQ(m_->own_record().broker_ip, 0x0A000003u);
  EXPECT_EQ(m_->own_record().broker_port, 9000);
  // 'U' stays until the NAT test answers. A host whose local and public addresses match gets 'R'
  // instead, as LocalAddressRules shows.
  EXPECT_EQ(m_->own_record().nat_type, 'U') << "unknown until the NAT test answers";
  ASSERT_EQ(tracker_->records.size(), 1u);
  EXPECT_EQ(tracker_->records[0].nat_type, 'U');

  ASSERT_EQ(nat_->inits.size(), 1u);
  const FakeNat::init_call& init = nat_->inits[0];
  EXPECT_EQ(init.own, m_->own_record().id);
  EXPECT_EQ(init.public_ip, 0x0A010203u);
  EXPECT_EQ(init.local_ip, 0x7F000003u);
  EXPECT_EQ(init.servers.dts_ip, 0x0A000004u);
  EXPECT_EQ(init.servers.dts_port, 9004);
  EXPECT_EQ(init.servers.broker_ip, 0x0A000003u);
  EXPECT_EQ(init.servers.broker_port, 9000);
  EXPECT_TRUE(init.behind_nat);

  // Behind NAT the peer port is forwarded through the gateway, and the returned handle is kept as
  // the module's mapping.
  ASSERT_EQ(gateway_.requests.size(), 1u);
  EXPECT_EQ(gateway_.requests.begin()->second.port, 20802);
  EXPECT_EQ(gateway_.requests.begin()->second.protocol, 1);
  EXPECT_EQ(m_->upnp_mapping(), gateway_.requests.begin()->first);

  EXPECT_EQ(m_->module_phase(), 1u);
  ASSERT_NE(tracker_, nullptr);
  EXPECT_EQ(tracker_->ip(), 0x0A000002u);
  EXPECT_EQ(tracker_->port(), 9001);
  EXPECT_EQ(tracker_->tcp(), nat_);
  EXPECT_EQ(tracker_->ids(), (stream_ids{"cctv1", "800k"}));
  ASSERT_EQ(tracker_->records.size(), 1u);
  EXPECT_EQ(tracker_->records[0], m_->own_record());
  ASSERT_EQ(m_->known_peers().size(), 1u);
  EXPECT_EQ(m_->known_peers().begin()->first, m_->own_record().id);
  EXPECT_EQ(m_->announced_id(), m_->own_record().id);
  // The source path is the directory part of the answer's path "/live/cctv1/seg.dat".
  EXPECT_EQ(m_->source_path(), "/live/cctv1/");

  // Only the first answer sets up.
  clock_.advance(20000);
  // A later answer with another address changes neither the record nor the NAT set-up, and it is
  // not announced again.
  serve(answer_text("10.9.9.9", {}), 0x7F000003);
  EXPECT_EQ(m_->own_record().public_ip, 0x0A010203u);
  EXPECT_EQ(nat_->inits.size(), 1u);
  EXPECT_EQ(tracker_->records.size(), 1u);

  // The mapping is given back at teardown.
  const upnp_mapping_t handle = m_->upnp_mapping();
  // Destroying the module releases the mapping handle through the gateway.
  m_.reset();
  EXPECT_EQ(gateway_.unmapped, (std::vector<upnp_mapping_t>{handle}));
}

TEST_F(ModuleTest, LocalAddressRules) {
  struct {
    const char* name;
    const char* public_ip;
    uint32_t client_ip;
    bool echo_port;
    bool flag_before;
    uint32_t local_ip;
    bool flag_after;
  } cases[] = {
      {"public equals local sets the flag", "127.0.0.1", kLoopback, false, false, kLoopback, true},
      {"loopback, no echo, no flag", "10.1.2.3", kLoopback, false, false, kLoopback, false},
      {"loopback and Port echoed", "10.1.2.3", kLoopback, true, false, 0x0A010203, false},
      {"loopback and the flag", "10.1.2.3", kLoopback, false, true, 0x0A010203, true},
      {"other local address, echoed", "10.1.2.3", 0x7F000003, true, true, 0x7F000003, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.requests.clear();
    public_is_local_ = c.flag_before;
    make();
    first_answer(answer_text(c.public_ip, {}), c.client_ip, c.echo_port);
    EXPECT_EQ(m_->own_record().local_ip, c.local_ip);
    EXPECT_EQ(public_is_local_, c.flag_after);
    const bool behind = c.local_ip != m_->own_record().public_ip;
    ASSERT_EQ(nat_->inits.size(), 1u);
    EXPECT_EQ(nat_->inits[0].behind_nat, behind);
    EXPECT_EQ(m_->own_record().nat_type, behind ? 'U' : 'R');
    EXPECT_EQ(nat_->inits[0].local_ip, c.local_ip);
    EXPECT_EQ(gateway_.requests.size(), behind ? 1u : 0u) << "map_port only behind NAT";
    m_.reset();
    EXPECT_EQ(gateway_.unmapped.empty(), !behind);
    gateway_.unmapped.clear();
  }
}

TEST_F(ModuleTest, PeerIdOfLoopback) {
  make();
  first_answer(answer_text("127.0.0.1", {}), kLoopback);
  uint8_t wire[peer_record::kWireSize];
  m_->own_record().encode(wire);
  const uint8_t id[12] = {0x01, 0x00, 0x00, 0x7F, 0x40, 0x51, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(0, std::memcmp(wire, id, 12));
}

TEST_F(ModuleTest, NoPortToListenOn) {
  // Every port from 20800 to 65535 reads as taken, so no listen port can be found.
  for (uint32_t p = 20800; p <= 65535; ++p) taken_.insert(uint16_t(p));
  std::vector<std::string> lines;
  platform::set_log_sink([&](platform::LogChannel, std::string_view t) { lines.emplace_back(t); });
  make();
  m_->on_time_answer(answer_text("10.1.2.3", {}).c_str(), 200, false);
  platform::set_log_sink(nullptr);
  EXPECT_EQ(m_->peer_port(), 0);
  EXPECT_EQ(m_->listen_conn(), 0u);
  EXPECT_TRUE(nat_->listens.empty());
  EXPECT_TRUE(gateway_.requests.empty()) << "no port to forward";
  EXPECT_NE(m_->tracker(), nullptr);
  int said = 0;
  // "no peer port" is logged once, even though every port was probed. The tracker is still made
  // without a port.
  for (const std::string& l : lines) said += l.find("no peer port") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// An answer whose first line gives no valid address sets nothing up: the phase stays 0 and no
// tracker is made.
TEST_F(ModuleTest, AnswersThatAreIgnored) {
  make();
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no line feed", "your_ip=10.1.2.3"},
      {"short first line", "x\nserver_time=1\npath=/a/\ncount=0\n"},
      {"not an address", "your_ip=not.an.ip\nserver_time=1\npath=/a/\ncount=0\n"},
      {"empty", ""},
      {"address after a NUL", std::string("your_ip=\0" "10.1.2.3\n", 18)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_->on_time_answer(c.text.data(), uint32_t(c.text.size()), false);
    EXPECT_EQ(m_->module_phase(), 0u);
    EXPECT_EQ(m_->tracker(), nullptr);
  }
  // Trailing blanks after the address are fine.
  const std::string ok = "your_ip=10.1.2.3 \r\nserver_time=1\n";
  m_->on_time_answer(ok.data(), uint32_t(ok.size()), false);
  EXPECT_EQ(m_->own_record().public_ip, 0x0A010203u);
}

// Each segment's local time is create_time plus (local now − server_time) = create_time + 10. The
// count caps how many lines are read but never adds lines: a count of 1 keeps only the first
// segment. A negative create_time gives local time 0, and a create_time of 0 drops the segment.
TEST_F(ModuleTest, SegmentLines) {
  // local time 1700000000, server time 1699999990: a segment's local time is create_time + 10.
  const std::string good = "create_time=1699999000&start_frame=3000&end_frame=3999&count=10&rate=500";
  struct {
    const char* name;
    std::string text;
    std::vector<std::pair<int64_t, int32_t>> adds;
  } cases[] = {
      {"valid", answer_text("10.1.2.3", {good}), {{3000, 1699999010}}},
      {"start_frame=-1",
       answer_text("10.1.2.3", {"create_time=1699999000&start_frame=-1", good}),
       {{3000, 1699999010}}},
      {"no create_time", answer_text("10.1.2.3", {"start_frame=1000&rate=1", good}),
       {{3000, 1699999010}}},
      {"create_time 0", answer_text("10.1.2.3", {"create_time=0&start_frame=1000"}), {}},
      {"upper-case keys", answer_text("10.1.2.3", {"CREATE_TIME=1699999001&Start_Frame=7"}),
       {{7, 1699999011}}},
      {"count above the lines sent", answer_text("10.1.2.3", {good}, 1000000000),
       {{3000, 1699999010}}},
      {"count below the lines sent",
       answer_text("10.1.2.3", {good, "create_time=5&start_frame=9"}, 1), {{3000, 1699999010}}},
      {"negative create_time", answer_text("10.1.2.3", {"create_time=-10&start_frame=5"}),
       {{5, 0}}},
      {"line 3 missing", "your_ip=10.1.2.3\nserver_time=1699999990\n", {}},
      {"count line without its key",
       "your_ip=10.1.2.3\nserver_time=1699999990\npath=/a/\nnumber=1\n" + good + "\n", {}},
      {"parsed up to the first NUL",
       answer_text("10.1.2.3", {good}) + std::string(1, '\0') + "create_time=1&start_frame=1\n",
       {{3000, 1699999010}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case, because the storage factory sets it only when the first segment
    // actually creates storage.
    storage_ = nullptr;
    make();
    m_->on_time_answer(c.text.data(), uint32_t(c.text.size()), false);
    EXPECT_EQ(m_->module_phase(), 1u) << "the set-up happens whatever follows line 1";
    EXPECT_NE(m_->tracker(), nullptr);
    if (c.adds.empty()) {
      EXPECT_EQ(storage_, nullptr) << "storage is made by the first segment added";
    } else {
      ASSERT_NE(storage_, nullptr);
      EXPECT_EQ(storage_->adds, c.adds);
    }
  }
}

TEST_F(ModuleTest, StepOrderAndStepTimers) {
  make();
  first_answer(answer_text("10.1.2.3", {"create_time=1699999000&start_frame=1"}));
  events_.clear();
  // The events show the order within one step: the log record is set first, then the time server,
  // tracker, storage and log server each step, and the NAT poll comes last.
  clock_.set(11000);  // "log_report" falls due
  m_->step();
  EXPECT_EQ(events_, (Events{"log.set_record", "time.step", "tracker.step", "storage.step",
                             "log.step", "nat.poll"}));

  // The step timers read their interval on every step; the first step ran "task" at once.
  m_->on_parameters("[download_info]\ntask_check_interval = 50\nruntime_check_interval = 0\n");
  clock_.set(11050);
  m_->step();
  EXPECT_EQ(m_->timers().find("runtime_check")->last, 11050u);
  clock_.set(11099);
  m_->step();
  EXPECT_EQ(m_->timers().find("runtime_check")->last, 11050u);
  clock_.set(11100);
  m_->step();
  EXPECT_EQ(m_->timers().find("runtime_check")->last, 11100u);
  m_->on_parameters("[download_info]\ntask_check_interval = 10\nruntime_check_interval = 0\n");
  clock_.set(11110);
  m_->step();
  EXPECT_EQ(m_->timers().find("runtime_check")->last, 11110u);

  // The NAT module's poll is the step's result.
  nat_->poll_result = true;
  // step() returns whatever the NAT poll returned, so the caller can tell whether there was socket
  // work.
  EXPECT_TRUE(m_->step());
  nat_->poll_result = false;
  EXPECT_FALSE(m_->step());
}

// The runtime check records peak P2P bandwidth only after the first answer (phase above 0), and it
// only raises the value, never lowers it.
TEST_F(ModuleTest, RuntimeCheckOnlyOnceAnswered) {
  make();
  m_->on_parameters("[download_info]\nruntime_check_interval = 0\n");
  m_->peer_meter().add(6000);
  m_->step();
  EXPECT_EQ(m_->counters().get(counter_names::kMaxP2pBw), 0) << "phase 0: nothing";
  m_->on_time_answer(answer_text("10.1.2.3", {}).c_str(), 200, false);
  clock_.advance(20);
  m_->step();
  EXPECT_EQ(m_->counters().get(counter_names::kMaxP2pBw), 6000);
  m_->counters().set(counter_names::kMaxP2pBw, 9000);
  clock_.advance(20);
  m_->step();
  EXPECT_EQ(m_->counters().get(counter_names::kMaxP2pBw), 9000) << "only ever raised";
}

TEST_F(ModuleTest, LogReportOncePerSecondWithTrackerAndLogServer) {
  make();
  // Three seconds of 10 ms steps without an answer: no tracker exists yet, so nothing is reported.
  for (int i = 0; i < 300; ++i) {
    clock_.advance(10);
    m_->step();
  }
  EXPECT_TRUE(log_->records.empty()) << "no tracker yet";

  m_->on_time_answer(answer_text("10.1.2.3", {}).c_str(), 200, false);
  for (int i = 0; i < 300; ++i) {
    clock_.advance(10);
    m_->step();
  }
  // Due at the first task tick (13010), then at 14010 and 15010.
  EXPECT_EQ(log_->records.size(), 3u);
  // Without storage the record is all zero, and it is copied whole.
  EXPECT_EQ(log_->records.back(), std::string(206, '\0'));
  EXPECT_EQ(log_->record_length(), 206u);
}

TEST_F(ModuleTest, NoLogReportWithoutLogServer) {
  with_log_server_ = false;
  make();
  m_->on_time_answer(answer_text("10.1.2.3", {}).c_str(), 200, false);
  for (int i = 0; i < 300; ++i) {
    clock_.advance(10);
    m_->step();
  }
  EXPECT_EQ(m_->log_server(), nullptr);
}

TEST_F(ModuleTest, OnParametersInItsOrder) {
  make();
  const std::string ini =
      "[download_info]\npeer_get_peer_interval = 7\nconnection_check_interval = 4\n"
      "runtime_check_interval = 250\n[/download_info]\n[ctrl_rule01]\ntime_out = 9000\n"
      "[/ctrl_rule01]\n[log_module]\nreport_interval = 5000\n";
  events_.clear();
  sink_.events = &events_;
  // The download_info intervals are given in seconds and stored ×1000 (7 → 7000, 4 → 4000), while
  // runtime_check_interval is taken in ms.
  m_->on_parameters(ini.c_str());
  EXPECT_EQ(m_->params().parameter_text, ini);
  ASSERT_NE(m_->config_section("download_info"), nullptr);
  EXPECT_EQ(m_->activity().time_out, 9000);
  EXPECT_EQ(m_->timers().find("peers_update")->interval, 7000u);
  EXPECT_EQ(m_->timers().find("connection_update")->interval, 4000u);
  EXPECT_EQ(m_->timers().find("runtime_check")->interval, 250u);
  ASSERT_EQ(sink_.configs.size(), 1u);
  EXPECT_EQ(sink_.configs[0].first, (stream_ids{"cctv1", "800k"}));
  EXPECT_EQ(sink_.configs[0].second, ini);
  EXPECT_EQ(log_->parameters, (std::vector<std::string>{ini}));
  EXPECT_EQ(log_->report_interval(), 5000u);
  // The sink gets the configuration before the log server gets its parameters.
  EXPECT_EQ(events_, (Events{"sink.apply_config", "log.set_parameters"}));

  // Absent keys give the defaults again.
  m_->on_parameters("");
  EXPECT_EQ(m_->timers().find("peers_update")->interval, 20000u);
  EXPECT_EQ(m_->timers().find("connection_update")->interval, 3000u);
  EXPECT_EQ(m_->timers().find("runtime_check")->interval, 100u);
  EXPECT_EQ(m_->activity().time_out, 9000) << "ctrl_rule01 keeps its values";
  EXPECT_EQ(m_->params().parameter_text, "");
}

// Most types need an exact length, for example type 1 exactly 29 and type 5 exactly 30. Types 3
// and 7 need a minimum, and type 10 needs 9 + 30 × n. Unknown types (0, 13, 255) and length 0 are
// refused.
TEST_F(ModuleTest, MessageLengths) {
  make();
  struct {
    int type;
    uint32_t length;
    bool accepted;
  } cases[] = {
      {1, 29, true},   {1, 28, false},  {1, 30, false},  {2, 17, true},   {2, 16, false},
      // segment_bitmaps: at least the entry count; zeros say 0 entries.
      {3, 1, false},   {3, 4, false},   {3, 5, true},    {3, 500, true},  {4, 9, true},
      {4, 8, false},   {4, 10, false},
      // A data_request for a segment the module does not hold is answered with length 0.
      {5, 30, true},   {5, 29, false},  {5, 31, false},  {6, 13, true},   {6, 14, false},
      // data_block: data after the 17 bytes of ids.
      {7, 1, false},   {7, 17, false},  {7, 18, true},   {7, 4000, true}, {8, 12, false},
      {8, 14, false},
      // A data_ack with nothing outstanding acknowledges nothing.
      {8, 13, false},  {9, 3, true},    {9, 2, false},
      // peer_list_reply: exactly 9 + 30 x n, and zeros say n = 0.
      {10, 1, false},  {10, 8, false},  {10, 9, true},   {10, 39, false}, {10, 69, false},
      {11, 1, false},  {11, 29, false}, {12, 1, true},   {12, 80, true},  {0, 5, false},
      {13, 5, false},  {255, 29, false}, {1, 0, false},  {12, 0, false},
  };
  auto owned = peer_context_for(*m_, false);
  peer_context& ctx = *owned;
  for (const auto& c : cases) {
    // One byte more than the length, so even a zero-length case has room for the type byte at
    // index 0.
    std::vector<uint8_t> payload(c.length + 1, 0);
    payload[0] = uint8_t(c.type);
    EXPECT_EQ(m_->on_message(&ctx, payload.data(), c.length), c.accepted)
        << "type " << c.type << " length " << c.length;
  }
}

TEST_F(ModuleTest, SegmentDropAndSlowDownMessages) {
  make();
  peer_context ctx;
  ctx.bitmaps[77].bit_count = 4;
  ctx.bitmaps[-78].bit_count = 4;
  // A drop is type 4 followed by the segment number as 8 bytes little-endian. It removes only that
  // segment's bitmap from the peer context.
  uint8_t drop[9] = {4};
  orvo::EncodeFixed64LE(drop + 1, uint64_t(int64_t(-78)));
  EXPECT_TRUE(m_->on_message(&ctx, drop, 9));
  EXPECT_EQ(ctx.bitmaps.size(), 1u);
  EXPECT_EQ(ctx.bitmaps.count(77), 1u);
  EXPECT_TRUE(m_->on_message(&ctx, drop, 9)) << "an unknown segment is fine";

  EXPECT_EQ(m_->time_server()->poll_interval(), 20000u);
  const uint8_t slow[] = {12, 'a', 'b'};
  EXPECT_TRUE(m_->on_message(&ctx, slow, 3));
  // A slow-down message (type 12) raises the time server's poll interval from 20000 to 22000 ms.
  EXPECT_EQ(m_->time_server()->poll_interval(), 22000u);
}

TEST_F(ModuleTest, SocketEventsGoByConnType) {
  make();
  m_->on_time_answer(answer_text("10.1.2.3", {}).c_str(), 200, false);
  const uint8_t bytes[700] = {};
  auto peer = peer_context_for(*m_, false);
  conn_ctx http{kConnHttpSource}, foreign_time{kConnTimeServer}, unknown{9};
  // Every on_data here returns false. The bytes still count: the peer meter gets 100 and the HTTP
  // meter gets 200, while all_received sums all four types, 100+200+300+50 = 650.
  EXPECT_FALSE(m_->i_onData(1, bytes, 100, peer.get())) << "zeros are no handshake";
  EXPECT_FALSE(m_->i_onData(2, bytes, 200, &http)) << "no HTTP source yet";
  EXPECT_FALSE(m_->i_onData(3, bytes, 300, &foreign_time)) << "not the time server's request";
  EXPECT_FALSE(m_->i_onData(4, bytes, 50, &unknown));
  EXPECT_EQ(m_->peer_meter().total(), 100u);
  EXPECT_EQ(m_->http_meter().total(), 200u);
  EXPECT_EQ(m_->all_received().total(), 650u) << "every byte, whatever the type";

  events_.clear();
  conn_ctx tracker_ctx{kConnTracker};
  // A tracker connect with socket -1 is passed to the tracker, and then the connection is closed.
  m_->i_onConnect(-1, 5, &tracker_ctx);
  EXPECT_EQ(events_, (Events{"tracker.connect", "nat.close conn"}));

  // A socket for a context nobody owns is closed.
  LoopbackPair pair;
  ASSERT_TRUE(make_loopback(pair));
  const socket_t s = pair.take_client();
  m_->i_onConnect(s, 6, &unknown);
  errno = 0;
  // fcntl failing with EBADF proves that the module closed the socket it could not hand to an
  // owner.
  EXPECT_EQ(fcntl(s, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(ModuleTest, NatTypePortMappingAndPeers) {
  make();
  m_->on_time_answer(answer_text("10.1.2.3", {}).c_str(), 200, false);
  // The NAT type moves the phase to 2, updates the record and the known_peers entry, and announces
  // the record again.
  m_->on_nat_type('P');
  EXPECT_EQ(m_->module_phase(), 2u);
  EXPECT_EQ(m_->own_record().nat_type, 'P');
  ASSERT_EQ(tracker_->records.size(), 2u);
  EXPECT_EQ(tracker_->records[1].nat_type, 'P');
  EXPECT_EQ(m_->known_peers().at(m_->own_record().id).record.nat_type, 'P');

  struct {
    uint32_t external;
    uint8_t state;
  } mappings[] = {{0x0A010203, 'P'}, {0x0B000001, 'S'}};
  for (const auto& c : mappings) {
    // A mapping whose external address equals the public one gives state 'P', any other address
    // gives 'S'. Each change is announced, but the own entry in known_peers keeps state 0.
    gateway_.external = c.external;
    m_->on_port_mapped(m_->upnp_mapping(), 31000, true);
    EXPECT_EQ(m_->own_record().upnp_state, c.state);
    EXPECT_EQ(m_->own_record().upnp_port, 31000);
    EXPECT_EQ(tracker_->records.back().upnp_state, c.state);
    EXPECT_EQ(m_->known_peers().at(m_->own_record().id).record.upnp_state, 0)
        << "known_peers is not updated by a mapping";
  }
  const size_t announced = tracker_->records.size();
  // A failed mapping changes neither the port nor the announcements.
  m_->on_port_mapped(m_->upnp_mapping(), 1, false);
  EXPECT_EQ(tracker_->records.size(), announced);
  EXPECT_EQ(m_->own_record().upnp_port, 31000);

  uint8_t records[60] = {};
  clock_.advance(777);
  // An empty peer list leaves the phase and peers_known_tick as they were. A non-empty list sets
  // phase 4 and stamps the current tick.
  m_->on_peers(records, 0);
  EXPECT_EQ(m_->module_phase(), 2u);
  EXPECT_EQ(m_->peers_known_tick(), 0u);
  m_->on_peers(records, 2);
  EXPECT_EQ(m_->module_phase(), 4u);
  EXPECT_EQ(m_->peers_known_tick(), clock_.now());
  m_->on_nat_type('S');
  EXPECT_EQ(m_->module_phase(), 4u) << "4 is for good";
}

class RuntimeRecordTest : public ModuleTest {
 protected:
  void fill(runtime_info& record, runtime_output& out) {
    // The record and the output are cleared before each fill, so no value from an earlier fill can
    // pass for a new one.
    record.clear();
    out = runtime_output{};
    out.record = &record;
    m_->fill_runtime_info(out);
  }
};

TEST_F(RuntimeRecordTest, AllZeroBeforeStorage) {
  make();
  m_->on_time_answer(answer_text("10.1.2.3", {}).c_str(), 200, false);
  runtime_info r;
  runtime_output out;
  fill(r, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes), 206), std::string(206, '\0'));
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(out.bitmap, 0u);
}

TEST_F(RuntimeRecordTest, Golden) {
  make();
  m_->on_time_answer(answer_text("10.1.2.3", {"create_time=1&start_frame=100",
                                              "create_time=1&start_frame=200",
                                              "create_time=1&start_frame=300"})
                         .c_str(),
                     1000, false);
  // Segment 100 has no image, 200 is complete and 300 is partial. That gives 3 listed segments,
  // bitmap bit 1 (value 2) for the complete second one, and 2 un-downloaded files.
  storage_->file(200)->set_complete(true);
  storage_->file(300)->set_complete(false);  // has a bitmap, still incomplete
  tracker_->peers = 17;
  sink_.stat = 4500;
  counter_table& c = m_->counters();
  c.set(counter_names::kAllDownFiles, 5);
  c.set(counter_names::kHttpDownFiles, 3);
  c.set(counter_names::kUpSize, int64_t(0x100000002));
  c.set(counter_names::kPeerDownSize, 123456789012);
  c.set(counter_names::kHttpDownSize, 77);
  c.set(counter_names::kMaxHttpBw, 8000);
  c.set(counter_names::kMaxP2pBw, 9000);
  for (uint32_t ip : {0x0A010203u, 0x0B0B0B0Bu}) {
    auto ctx = peer_context_for(*m_);
    ctx->remote.public_ip = ip;
    // 500 + ip % 7 gives the two addresses different connection keys.
    const conn_t conn = 500 + ip % 7;
    m_->ready_peers()[conn] = std::move(ctx);
  }
  clock_.advance(2500);
  const uint32_t now = clock_.now();
  m_->http_meter().add(3000);
  m_->peer_meter().add(6000);
  upload_records& uploads = m_->transfer().records();
  uploads[1] = {now - 2000, now - 1000, 4000, {}};
  // The peak of 4000 is taken here from the first upload alone. The fill then measures 6000 with
  // both uploads and raises the peak, while the record keeps the peak from before the fill.
  m_->transfer().rate();  // peak 4000
  uploads[2] = {now - 1500, now - 1400, 2000, {}};

  runtime_info r;
  runtime_output out;
  fill(r, out);
  struct {
    size_t offset;
    int width;
    uint64_t value;
  } golden[] = {
      {0, 4, 0x0A010203},   // peer_id: public address
      {4, 2, 20800},        // peer_id: port
      {12, 4, 0x0A010203},  // public_ip
      {94, 2, 3},           // runtime_info_version
      {96, 2, 21},          // core_version
      {98, 4, 10000},       // first_answer_tick
      {102, 4, 2500},       // start_times
      {106, 4, 0},          // play_times: nothing fed yet
      {110, 4, 1},          // local_peers
      {114, 4, 17},         // online_users
      {118, 4, 2},          // active_peers
      {122, 4, 1},          // lan_peers
      {126, 4, 5},          // all_finished_files
      {130, 4, 3},          // http_finished_files
      {134, 4, 2},          // p2p_finished_files
      {138, 4, 2},          // un_down_files
      {142, 8, 0x100000002},  // p2p_up_size
      {150, 8, 123456789012}, // p2p_down_size
      {158, 8, 77},         // http_down_size
      {166, 4, 8000},       // max_http_bw
      {170, 4, 9000},       // max_p2p_down_bw
      {174, 4, 4000},       // max_p2p_up_bw: the peak before this fill
      {178, 4, 3000},       // curr_http_bw
      {182, 4, 6000},       // curr_p2p_down_bw
      {186, 4, 6000},       // curr_p2p_up_bw
      {190, 4, 0},          // curr_http_task
      {194, 4, 0},          // curr_peer_task
      {198, 4, 4500},       // play_buffer_times
      {202, 4, 0},          // play_stop_times
  };
  for (const auto& g : golden) {
    // The width picks the reader for each field. start_times is now − first_answer_tick = 12500 −
    // 10000 = 2500, and p2p_finished_files is all minus HTTP, 5 − 3.
    uint64_t v = g.width == 2 ? r.get16(g.offset) : g.width == 4 ? r.get32(g.offset) : r.get64(g.offset);
    EXPECT_EQ(v, g.value) << "offset " << g.offset;
  }
  uint8_t own[30];
  m_->own_record().encode(own);
  EXPECT_EQ(0, std::memcmp(r.bytes, own, 30));
  // The program id at offset 30 and the stream id at 62 each fill a 32-byte field padded with
  // NULs.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes + 30), 32), "cctv1" + std::string(27, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes + 62), 32), "800k" + std::string(28, '\0'));
  EXPECT_EQ(out.count, 3u);
  EXPECT_EQ(out.bitmap, 2u);
  EXPECT_EQ(m_->transfer().peak(), 6000u);
  EXPECT_FALSE(sink_.stat_asked.empty());
  EXPECT_EQ(sink_.stat_asked.back(), (stream_ids{"cctv1", "800k"}));

  // With an empty core string the system returns null, and the record's core version is 0.
  system_.core = "";
  fill(r, out);
  EXPECT_EQ(r.core_version(), 0);
}

TEST_F(RuntimeRecordTest, LongIdsAndManySegments) {
  program_id_ = std::string(40, 'p');
  make();
  std::vector<std::string> lines;
  for (int i = 0; i < 120; ++i) lines.push_back("create_time=1&start_frame=" + std::to_string(i));
  const std::string text = answer_text("10.1.2.3", lines);
  m_->on_time_answer(text.c_str(), uint32_t(text.size()), false);
  storage_->file(33)->set_complete(true);
  // Segment 110 is complete but lies past the first 100 listed, so it adds no bit. It still does
  // not count among the 118 incomplete segments, which are 120 minus the two complete ones.
  storage_->file(110)->set_complete(true);  // beyond the 100 listed
  std::vector<std::string> debug;
  platform::set_log_sink([&](platform::LogChannel ch, std::string_view t) {
    if (ch == platform::LogChannel::Debug) debug.emplace_back(t);
  });
  runtime_info r;
  runtime_output out;
  fill(r, out);
  platform::set_log_sink(nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes + 30), 32), std::string(32, 'p'))
      << "cut at 32 without a terminator";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes + 62), 4), "800k");
  EXPECT_EQ(out.count, 100u);
  EXPECT_EQ(out.bitmap, 2u) << "segment 33 is bit 1";
  EXPECT_EQ(r.un_down_files(), 118u) << "every incomplete segment in storage";
  // The count of listed segments is logged once on the debug channel.
  EXPECT_EQ(debug, (std::vector<std::string>{"\r\nfile count : 100\r\n"}));
}

TEST_F(ModuleTest, TeardownOrderLeavesNothingOpen) {
  make();
  first_answer(answer_text("10.1.2.3", {"create_time=1&start_frame=1"}));
  // A time-server request in flight, a ready and a pending peer.
  clock_.advance(20000);
  m_->step();
  ASSERT_TRUE(m_->time_server()->in_flight());
  // Two connections opened straight on the fake engine, so teardown has to close the ready peer's
  // and the pending peer's connections itself.
  const conn_t ready = nat_->connect_to(1, 1, 0, 0, nullptr, 1);
  const conn_t pending = nat_->connect_to(2, 2, 0, 0, nullptr, 1);
  m_->ready_peers()[ready] = peer_context_for(*m_);
  m_->pending_peers()[pending] = peer_context_for(*m_);
  events_.clear();
  const upnp_mapping_t handle = m_->upnp_mapping();
  gateway_.events = &events_;
  m_.reset();
  // The HTTP source goes right after the log server, closing its meta.dat connection.
  EXPECT_EQ(events_, (Events{"~log_server", "nat.close conn", "~tracker", "~time_server",
                             "nat.close conn",
                             "~storage", "nat.close listener", "nat.close conn", "nat.close conn",
                             "gateway.unmap " + std::to_string(handle), "~nat"}));
  // Every connection the fake engine opened was closed by the end of the teardown.
  EXPECT_TRUE(open_at_end_.empty());
}

// The real tracker and log-server clients, made by the module's own factories.
class RealClientsTest : public ModuleTest {
 protected:
  RealClientsTest() {
    // Nulling these factories makes the module build its own tracker and log-server clients on the
    // fake engine.
    tweak_env_ = [](download_env& e) {
      e.make_tracker = nullptr;
      e.make_log_server = nullptr;
    };
  }
  // The index of the newest connect of a kind, SIZE_MAX when none.
  size_t connect_of(uint32_t type) const {
    // The search runs from the newest connect backwards, and the size_t countdown stops after
    // index 0.
    for (size_t i = nat_->connects.size(); i-- > 0;)
      if (as_ctx(nat_->connects[i].ctx)->conn_type == type) return i;
    return SIZE_MAX;
  }
};

TEST_F(RealClientsTest, TrackerReplyBringsPeersAndTheCount) {
  make();
  first_answer(answer_text("10.1.2.3", {"create_time=1&start_frame=1"}));
  const size_t i = connect_of(kConnTracker);
  ASSERT_NE(i, SIZE_MAX) << "the own record is announced at once";
  EXPECT_EQ(nat_->connects[i].ip, 0x0A000002u);
  EXPECT_EQ(nat_->connects[i].port, 9001);
  ServerSide server(*nat_, *m_);
  const conn_t c = server.accept(0, i);
  ASSERT_NE(c, 0u);

  peer_record a, b;
  a.id.ip = a.public_ip = a.local_ip = 0x0A000007;
  a.id.port = 20800;
  b.id.ip = b.public_ip = 0x0A000008;
  b.local_ip = 0xC0A80002;
  b.id.port = 20801;
  uint8_t records[60];
  a.encode(records);
  b.encode(records + 30);
  // peers= carries two 30-byte records. Together with the module's own record, known_peers then
  // holds 3. all_peers_count becomes online_users in the runtime record.
  const std::string body = "your_ip=10.1.2.3\r\naccess_interval=30\r\nall_peers_count=2\r\n"
                           "ret_peers_count=2\r\npeers=" +
                           std::string(reinterpret_cast<char*>(records), 60);
  EXPECT_TRUE(server.feed(c, http_answer(200, body)));
  EXPECT_EQ(m_->module_phase(), 4u);
  EXPECT_EQ(m_->known_peers().size(), 3u);
  EXPECT_EQ(m_->known_peers().at(a.id).record, a);
  EXPECT_EQ(m_->known_peers().at(b.id).record, b);
  runtime_info r;
  r.clear();
  runtime_output out;
  out.record = &r;
  m_->fill_runtime_info(out);
  EXPECT_EQ(r.online_users(), 2u);
}

TEST_F(RealClientsTest, TeardownMidRequestLeavesNothingOpen) {
  make();
  first_answer(answer_text("10.1.2.3", {"create_time=1&start_frame=1"}));
  ServerSide server(*nat_, *m_);
  // The tracker's request is sent and unanswered, the log server's and the time server's are
  // still connecting.
  server.accept(0, connect_of(kConnTracker));
  clock_.advance(20000);
  for (int i = 0; i < 3; ++i) {
    m_->step();
    clock_.advance(20);
  }
  ASSERT_TRUE(m_->tracker()->in_flight());
  ASSERT_TRUE(m_->log_server()->in_flight());
  ASSERT_TRUE(m_->time_server()->in_flight());
  m_.reset();
  EXPECT_TRUE(open_at_end_.empty());
}

}  // namespace
}  // namespace livepeer

namespace livepeer {
namespace {

using livepeer::testing::header_length_of;
using livepeer::testing::make_segment_of;

class TaskCheckTest : public ModuleTest {
 protected:
  TaskCheckTest() {
    tweak_env_ = [this](download_env& e) {
      // Real storage with a fake source, so task selection, whole-segment checks and feeding run
      // for real.
      e.make_storage = [] { return create_storage(); };
      e.make_source = [this](const source_params& p) {
        source_ = new FakeSource;
        source_->params = p;
        return source_;
      };
    };
  }
  // Parameters, then an answer listing `starts`.
  void begin(const std::string& parameters, const std::vector<int64_t>& starts) {
    make();
    m_->on_parameters(parameters.c_str());
    std::vector<std::string> lines;
    for (int64_t s : starts) lines.push_back("create_time=1699999000&start_frame=" + std::to_string(s));
    const std::string text = answer_text("10.1.2.3", lines);
    m_->on_time_answer(text.data(), uint32_t(text.size()), false);
  }
  // One task tick.
  void tick_ms(uint32_t ms) {
    clock_.advance(ms);
    m_->step();
  }
  source_task* last_task() const { return source_->last_task(); }
  // Delivers a whole file for the newest task in two pieces, then the end call.
  void deliver(const std::string& file, source_task* task = nullptr) {
    if (!task) task = last_task();
    m_->on_source_size(task, int64_t(file.size()));
    const auto* p = reinterpret_cast<const uint8_t*>(file.data());
    const uint32_t half = uint32_t(file.size() / 2);
    m_->on_source_data(task, p, half);
    m_->on_source_data(task, p + half, uint32_t(file.size()) - half);
  }
  // Null data with length 0 ends the task as a failure.
  void fail(source_task* task = nullptr) { m_->on_source_data(task ? task : last_task(), nullptr, 0); }
  std::vector<int64_t> created_ids() const { return source_->created_ids(); }

  FakeSource* source_ = nullptr;
  const std::string meta_ = "meta bytes";
};

TEST_F(TaskCheckTest, MetaFirstOneJobAtATimeFeedInOrderRetryPause) {
  random_ = 0;  // lan_rank 0
  begin("[source_info]\ndownload_use_time=5000\n", {100, 200, 300});
  const std::string seg[] = {make_segment_of(100, {10, 20}), make_segment_of(200, {30}),
                             make_segment_of(300, {40, 50, 60})};
  tick_ms(20);
  ASSERT_NE(source_, nullptr);
  EXPECT_EQ(source_->params.path, "/live/cctv1/");
  EXPECT_EQ(source_->params.raw_http_source, "10.0.0.6:80");
  EXPECT_EQ(source_->texts, (std::vector<std::string>{"[source_info]\ndownload_use_time=5000\n"}));
  // meta.dat is created as id -1 with the download time from download_use_time.
  EXPECT_EQ(source_->created, (std::vector<std::pair<int64_t, int32_t>>{{-1, 5000}}));
  tick_ms(3000);
  EXPECT_EQ(created_ids(), (std::vector<int64_t>{-1})) << "meta.dat counts as the one job";

  deliver(meta_);
  EXPECT_EQ(sink_.data, (std::vector<std::string>{meta_}));
  // Meta state 2 once meta.dat has been delivered and fed; a failed meta leaves 0.
  EXPECT_EQ(m_->counters().get(counter_names::kMetaState), 2);
  tick_ms(20);
  EXPECT_EQ(created_ids(), (std::vector<int64_t>{-1, 100}));
  deliver(seg[0]);
  tick_ms(20);  // feeds 100, asks for 200
  EXPECT_EQ(sink_.data.size(), 2u);
  EXPECT_EQ(created_ids(), (std::vector<int64_t>{-1, 100, 200}));

  // A failure pauses segment 200 for a second. Meanwhile 300 is fetched, but the sink is fed only
  // in order, so 300 waits behind 200.
  fail();  // 200 pauses for a second; 300 goes first
  tick_ms(20);
  EXPECT_EQ(created_ids(), (std::vector<int64_t>{-1, 100, 200, 300}));
  deliver(seg[2]);
  tick_ms(20);
  tick_ms(20);
  EXPECT_EQ(sink_.data.size(), 2u) << "300 waits behind the incomplete 200";
  EXPECT_EQ(created_ids().size(), 4u) << "200 is still paused";

  tick_ms(1000);
  ASSERT_EQ(created_ids().back(), 200);
  std::string bad = seg[1];
  // Flipping one bit of the last byte fails the whole-segment check. Nothing is stored, and 200
  // starts another one-second pause.
  bad[bad.size() - 1] ^= 1;
  deliver(bad);  // fails the whole-segment check: nothing stored, paused again
  EXPECT_FALSE(is_complete(m_->storage()->get(200)));
  tick_ms(20);
  EXPECT_EQ(created_ids().size(), 5u);
  tick_ms(1000);
  ASSERT_EQ(created_ids().size(), 6u);
  deliver(seg[1]);
  tick_ms(20);
  tick_ms(20);
  EXPECT_EQ(sink_.data, (std::vector<std::string>{meta_, seg[0], seg[1], seg[2]}));
  EXPECT_EQ(m_->counters().get(counter_names::kHttpDownFiles), 3);
  EXPECT_EQ(m_->counters().get(counter_names::kAllDownFiles), 3);
  EXPECT_EQ(m_->counters().get(counter_names::kHttpDownSize),
            int64_t(seg[0].size() + seg[1].size() + seg[2].size()));
  EXPECT_TRUE(m_->http_jobs().empty());
}

TEST_F(TaskCheckTest, FailedMetaIsAskedAgainAfterAPause) {
  begin("", {100});
  tick_ms(20);
  fail();
  // The retry lands between 520 and 1120 ms after the failure. Its download time falls back to
  // 40000.
  EXPECT_EQ(m_->counters().get(counter_names::kMetaState), 0);
  tick_ms(500);
  EXPECT_EQ(created_ids(), (std::vector<int64_t>{-1}));
  tick_ms(600);
  EXPECT_EQ(created_ids(), (std::vector<int64_t>{-1, -1}));
  EXPECT_EQ(source_->created.back().second, 40000) << "cache_interval 20 x down_coefficient 2000";
  deliver(meta_);
  EXPECT_EQ(sink_.data, (std::vector<std::string>{meta_}));
}

TEST_F(TaskCheckTest, BufferGates) {
  struct {
    const char* name;
    // The protected level lies between 149000 and 151000. Above it the source holds back unless
    // the pending segments reach lan_rank with at least 4 following, and lan_rank 0 never holds.
    // For example, rank 3 with five segments asks for 100, while rank 0 with four segments does
    // not.
    uint32_t random;  // lan_rank = random % 10
    int stat;
    std::vector<int64_t> starts;
    bool asks;
  } cases[] = {
      {"below protected", 4, 149000, {100, 200, 300}, true},
      {"above protected, fewer pending than lan_rank", 4, 151000, {100, 200, 300}, false},
      {"above protected, pending reaches lan_rank, 4 follow", 3, 151000, {100, 200, 300, 400, 500}, true},
      {"above protected, 3 follow", 0, 151000, {100, 200, 300, 400}, false},
      {"lan_rank 0 never holds, 4 follow", 0, 151000, {100, 200, 300, 400, 500}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    random_ = c.random;
    sink_.stat = c.stat;
    begin("", c.starts);
    tick_ms(20);
    deliver(meta_);
    tick_ms(3000);
    EXPECT_EQ(created_ids().size() == 2, c.asks);
    if (c.asks) {
      EXPECT_EQ(created_ids().back(), 100);
    }
    m_.reset();
    sink_.data.clear();
  }
}

TEST_F(TaskCheckTest, ChooseHonoursPeerBlocksAndLeader) {
  random_ = 0;
  // With the buffer above danger, a segment that ready peers hold whole is skipped. 200 is asked
  // first because the peer announces both blocks of 100.
  sink_.stat = 120000;  // between danger and protected
  begin("", {100, 200});
  tick_ms(20);
  deliver(meta_);
  // 100 has its header (a partial image); a ready peer announces all of it.
  const std::string s100 = make_segment_of(100, {10, 20});
  I_file* f = m_->storage()->get(100);
  ASSERT_TRUE(f->alloc(int32_t(s100.size())));
  ASSERT_TRUE(f->set_header(reinterpret_cast<const uint8_t*>(s100.data()),
                            int32_t(header_length_of(s100)), peer_id{}));
  auto ctx = peer_context_for(*m_);
  ctx->bitmaps[100].reset(2);
  ctx->bitmaps[100].set(0);
  ctx->bitmaps[100].set(1);
  m_->ready_peers()[77] = std::move(ctx);
  tick_ms(3000);
  EXPECT_EQ(created_ids().back(), 200) << "100 is whole among the peers and the buffer is above danger";
  m_->ready_peers()[77]->bitmaps[100].reset(2);
  fail();
  tick_ms(20);
  EXPECT_EQ(created_ids().back(), 100) << "the peers hold only part of it";
  fail();
  // A LAN leader plus a buffer above danger stops new HTTP tasks: after 2 s there is still no
  // third creation.
  m_->activity().lan_leader = 77;
  tick_ms(2000);
  EXPECT_EQ(created_ids().size(), 3u) << "a leader with the buffer above danger stops HTTP";
  m_->ready_peers().clear();
  m_->activity().lan_leader = 0;
}

TEST_F(TaskCheckTest, DropMovesTheHeldFeedOnAndCancelsItsTask) {
  random_ = 0;
  // cache_count=2 keeps two segments in storage. At the drop tick, 100 is removed and its running
  // task is cancelled.
  begin("[download_info]\ncache_count=2\nfirst_http_check_time=0\n", {100, 200, 300});
  tick_ms(20);
  deliver(meta_);
  tick_ms(20);
  ASSERT_EQ(created_ids().back(), 100);
  source_task* t100 = last_task();
  // 100 never completes; 200 and 300 are stored by hand.
  for (int64_t s : {200, 300}) {
    const std::string seg = make_segment_of(s, {10});
    I_file* f = m_->storage()->get(s);
    segment_table t;
    ASSERT_EQ(read_segment_table(reinterpret_cast<const uint8_t*>(seg.data()), seg.size(), &t),
              table_status::ok);
    f->alloc(int32_t(seg.size()));
    f->set_header(reinterpret_cast<const uint8_t*>(seg.data()), t.header_length, peer_id{});
    f->put_block(t.frame(0), reinterpret_cast<const uint8_t*>(seg.data()) + t.block_start(0),
                 t.block_size(0), peer_id{});
  }
  tick_ms(20);
  EXPECT_EQ(sink_.data.size(), 1u) << "the feed waits for 100";
  tick_ms(1000);
  EXPECT_EQ(m_->storage()->count(), 2);
  EXPECT_EQ(source_->cancelled.back(), uintptr_t(t100));
  tick_ms(20);
  tick_ms(20);
  // Once 100 is gone, the feed moves on and hands 200 and 300 over, one per tick.
  EXPECT_EQ(sink_.data.size(), 3u) << "200 and 300 follow the drop, one per tick";
  EXPECT_EQ(sink_.segments[1], uint32_t(make_segment_of(200, {10}).size()));
}

TEST_F(TaskCheckTest, ADroppedSegmentListedAgainKeepsTheRestOfItsPause) {
  random_ = 0;
  begin("[download_info]\ncache_count=1\nfirst_http_check_time=0\n", {100, 200});
  tick_ms(20);  // meta.dat; the drop timer starts
  deliver(meta_);
  tick_ms(20);
  ASSERT_EQ(created_ids(), (std::vector<int64_t>{-1, 100}));
  // The timing of the pause: 100 fails at T, is dropped at T+100, and is listed again. It is not
  // asked at T+120 or T+980, and is asked at T+1020. Dropping and listing it again does not
  // restart its pause.
  tick_ms(900);
  fail();  // 100 pauses from here
  tick_ms(20);
  ASSERT_EQ(created_ids().back(), 200);
  tick_ms(80);  // the drop tick: 100 goes, 100 ms into its pause
  ASSERT_EQ(m_->storage()->count(), 1);
  const std::string again = answer_text("10.1.2.3", {"create_time=1699999000&start_frame=100",
                                                     "create_time=1699999000&start_frame=200"});
  m_->on_time_answer(again.data(), uint32_t(again.size()), false);
  ASSERT_EQ(m_->storage()->count(), 2) << "the listing brings 100 back";
  fail();  // 200 pauses too
  tick_ms(20);
  EXPECT_EQ(created_ids().size(), 3u) << "100 is not asked again 120 ms after it failed";
  tick_ms(860);
  EXPECT_EQ(created_ids().size(), 3u);
  tick_ms(40);
  EXPECT_EQ(created_ids().back(), 100) << "a second after it failed";
}

// Each frame starts with its total length as 2 bytes big-endian (22, 14, 8), then three zero bytes
// and the type (2, 4, 9). The fields follow little-endian: the 8-byte id, a 4-byte value, and 3 as
// 4 bytes. -1 appears as eight 0xFF.
TEST(PeerFrames, Bytes) {
  EXPECT_EQ(encode_segment_have(0x0102030405060708, 0x11223344, 3),
            (std::vector<uint8_t>{0, 22, 0, 0, 0, 2, 8, 7, 6, 5, 4, 3, 2, 1, 0x44, 0x33, 0x22, 0x11,
                                  3, 0, 0, 0}));
  EXPECT_EQ(encode_segment_drop(-1),
            (std::vector<uint8_t>{0, 14, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encode_peer_query(50), (std::vector<uint8_t>{0, 8, 0, 0, 0, 9, 1, 50}));
}

}  // namespace
}  // namespace livepeer
