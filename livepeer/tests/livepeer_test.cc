// The live stream registry with fake modules, a fake RTMP service and a fake UPnP gateway that
// write what happens to them into one log.
#include "service/livepeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtmp/amf_service.h"
#include "net/config_parser.h"
#include "net/config_session.h"
#include "module/download_module.h"
#include "peers/upnp_gateway.h"

namespace livepeer {
namespace {

// Shared record for all fakes of one test; the fakes hold a reference to it, and tests compare log
// against the exact sequence of constructions, calls and destructions.
struct World {
  std::vector<std::string> log;
  // A stream missing here makes idle_ms answer -1, the value for a stream the RTMP service does
  // not know.
  std::map<stream_ids, int> idle;  // what the RTMP service answers for a stream it knows
  std::map<stream_ids, bool> busy;  // modules whose step reports work
  uint16_t amf_port = 1936;
  bool gateway_busy = false, amf_busy = false;
  I_data_recver* started_sink = nullptr;
  std::vector<create_params> params;  // the copies the modules were built from
};

std::string name(const stream_ids& ids) { return ids.program_id + "/" + ids.stream_id; }

// Sets tracker and log_server so tests can check that they survive into the copy a module is built
// from.
create_params params(const std::string& program, const std::string& stream) {
  create_params p;
  p.program_id = program;
  p.stream_id = stream;
  p.tracker = "10.0.0.2:9001";
  p.log_server = "10.0.0.2:9001";
  return p;
}

// Derives from the real module, so start still reaches the base start, while step and the log come
// from World; fill_runtime_info always reports 42 online users, bitmap 1 and count 2.
class FakeModule : public C_download_module {
 public:
  FakeModule(World& w, const create_params& p) : C_download_module(p), w_(w) {
    w_.params.push_back(p);
    w_.log.push_back("module " + name(ids()));
  }
  ~FakeModule() override { w_.log.push_back("~module " + name(ids())); }
  bool start(I_data_recver* sink) override {
    w_.started_sink = sink;
    w_.log.push_back("start " + name(ids()));
    return C_download_module::start(sink);
  }
  bool step() override { return w_.busy[ids()]; }
  void fill_runtime_info(runtime_output& out) override {
    out.record->set_online_users(42);
    out.bitmap = 1;
    out.count = 2;
  }
  // Writes the base's params_, which query_parameters reads, so a test can vary the text after
  // creation.
  void set_parameter_text(const std::string& text) { params_.parameter_text = text; }

 private:
  World& w_;
};

class FakeAmf : public I_amf_service {
 public:
  explicit FakeAmf(World& w) : w_(w) {}
  ~FakeAmf() override { w_.log.push_back("~amf"); }
  bool step() override { return w_.amf_busy; }
  // Ignores the requested port and answers World::amf_port, so setting that to 0 makes start_amf
  // fail.
  uint16_t listen_from(uint16_t port) override {
    w_.log.push_back("listen " + std::to_string(port));
    return w_.amf_port;
  }
  void add_stream(const stream_ids& ids) override {
    w_.log.push_back("add_stream " + name(ids));
    // Keeps an idle time set before the stream was added; otherwise the stream starts as playing
    // (0).
    if (!w_.idle.count(ids)) w_.idle[ids] = 0;
  }
  void remove_stream(const stream_ids& ids) override {
    w_.log.push_back("remove_stream " + name(ids));
    w_.idle.erase(ids);
  }
  int idle_ms(const stream_ids& ids) override {
    auto it = w_.idle.find(ids);
    return it == w_.idle.end() ? -1 : it->second;
  }
  void on_segment(const segment_feed&) override {}
  int stream_stat(const stream_ids&) override { return 0; }
  void apply_config(const stream_ids&, const std::string&) override {}

 private:
  World& w_;
};

class FakeGateway : public I_upnp_gateway {
 public:
  explicit FakeGateway(World& w) : w_(w) {}
  ~FakeGateway() override { w_.log.push_back("~gateway"); }
  bool step() override { return w_.gateway_busy; }
  upnp_mapping_t map_port(uint16_t, int, I_upnp_handler*) override { return 1; }
  void unmap_port(upnp_mapping_t) override {}
  uint32_t external_ip() override { return 0; }
  void set_report_url(const std::string&) override {}

 private:
  World& w_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // reg_ is declared after w_ and gateway_, so both exist before the registry can call any
  // factory.
  RegistryTest() : reg_(std::make_unique<C_livepeer>(parts())) {}

  livepeer_parts parts() {
    livepeer_parts p;
    p.make_module = [this](const create_params& cp) { return new FakeModule(w_, cp); };
    p.make_amf_service = [this] { return new FakeAmf(w_); };
    // Records the built gateway so a test can check it is the one handed to modules.
    p.make_upnp_gateway = [this] { gateway_ = new FakeGateway(w_); return gateway_; };
    return p;
  }

  void set_rules(const std::string& page) {
    C_config_parser parser;
    parser.parse(uint32_t(page.size()), page.data());
    ASSERT_NE(parser.get_section("RULES"), nullptr);
    // Hands over the parsed RULES section; the registry stores its own copy, so the parser may go
    // out of scope.
    reg_->set_rules(parser.get_section("RULES"));
  }

  World w_;
  FakeGateway* gateway_ = nullptr;
  std::unique_ptr<C_livepeer> reg_;
};

// create answers 0 and builds nothing until start_amf has succeeded; start_amf answers the port
// the service listens on, or 0 when listening fails.
TEST_F(RegistryTest, CreateNeedsTheRtmpService) {
  EXPECT_EQ(reg_->create(params("p", "s")), 0u);
  EXPECT_EQ(reg_->module_count(), 0u);
  EXPECT_EQ(reg_->start_amf(1936), 1936);
  EXPECT_NE(reg_->create(params("p", "s")), 0u);

  C_livepeer failed(parts());
  w_.amf_port = 0;
  EXPECT_EQ(failed.start_amf(1936), 0);
}

// Modules are keyed by the exact pair of ids: a repeat create returns the same handle and raises
// its use count, while a changed stream, a change of case or swapped ids each get their own
// module.
TEST_F(RegistryTest, SameIdsShareOneModule) {
  reg_->start_amf(1936);
  const uint32_t a = reg_->create(params("p", "s"));
  const uint32_t b = reg_->create(params("p", "s"));
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(reg_->use_count(a), 2);
  EXPECT_EQ(reg_->module_count(), 1u);

  const uint32_t other_stream = reg_->create(params("p", "t"));
  const uint32_t other_case = reg_->create(params("P", "s"));
  const uint32_t swapped = reg_->create(params("s", "p"));
  EXPECT_EQ(reg_->module_count(), 4u);
  for (uint32_t h : {other_stream, other_case, swapped}) {
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, a);
  }
  EXPECT_NE(other_stream, other_case);
}

TEST_F(RegistryTest, ModuleGetsAcopyWithTheGatewayAndStartsAfterAddStream) {
  reg_->start_amf(1936);
  w_.log.clear();
  reg_->create(params("p", "s"));
  ASSERT_EQ(w_.params.size(), 1u);
  EXPECT_EQ(w_.params[0].upnp_gateway, gateway_);
  EXPECT_EQ(w_.params[0].tracker, "10.0.0.2:9001");
  // The module is built first, then the RTMP service learns the stream, and only then is the
  // module started, with the RTMP service as its sink.
  EXPECT_EQ(w_.log, (std::vector<std::string>{"module p/s", "add_stream p/s", "start p/s"}));
  EXPECT_NE(w_.started_sink, nullptr);
  EXPECT_EQ(dynamic_cast<FakeAmf*>(w_.started_sink) != nullptr, true);
}

// destroy returns the uses left, and a module at 0 uses is released only when its stream is known
// and idle longer than delay_limit (default 5000 ms) and, if it is the only module, also longer
// than delay_last (default 300000 ms). So idle 5000 is kept and 5001 released, while a lone module
// needs 300001; delay_limit=abc behaves as 0 in these rows.
TEST_F(RegistryTest, DestroyKeepsOrReleases) {
  struct Case {
    const char* label;
    int uses;          // creates before the destroy
    int idle;          // the stream's idle time at the destroy (-1: unknown to the RTMP service)
    bool second;       // another module exists
    const char* rules; // "RULES" section, or null
    uint32_t answer;
    bool removed;
  } cases[] = {
      {"still used", 2, 99999999, true, nullptr, 1, false},
      {"unknown stream", 1, -1, true, "[RULES]\ndelay_limit=0", 0, false},
      {"playing", 1, 0, true, nullptr, 0, false},
      {"at delay_limit", 1, 5000, true, nullptr, 0, false},
      {"above delay_limit", 1, 5001, true, nullptr, 0, true},
      {"only module, below delay_last", 1, 5001, false, nullptr, 0, false},
      {"only module, at delay_last", 1, 300000, false, nullptr, 0, false},
      {"only module, above delay_last", 1, 300001, false, nullptr, 0, true},
      {"delay_limit 0", 1, 1, true, "[RULES]\ndelay_limit=0", 0, true},
      {"delay_limit abc", 1, 1, true, "[RULES]\ndelay_limit=abc", 0, true},
      {"delay_limit abc, playing", 1, 0, true, "[RULES]\ndelay_limit=abc", 0, false},
      {"delay_last 1000", 1, 1001, false, "[RULES]\ndelay_limit=100\ndelay_last=1000", 0, true},
      {"rules without the keys", 1, 5001, false, "[RULES]\nother=1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    World w;
    // Assigned in place rather than replaced, so the fakes' references to w_ stay valid; the old
    // registry's destructor logs into it, which the clear below discards.
    w_ = w;
    reg_ = std::make_unique<C_livepeer>(parts());
    reg_->start_amf(1936);
    if (c.rules) set_rules(c.rules);
    if (c.second) reg_->create(params("other", "x"));
    uint32_t h = 0;
    for (int i = 0; i < c.uses; ++i) h = reg_->create(params("p", "s"));
    const stream_ids ids{"p", "s"};
    if (c.idle < 0)
      w_.idle.erase(ids);
    else
      w_.idle[ids] = c.idle;
    w_.log.clear();
    EXPECT_EQ(reg_->destroy(h), c.answer);
    EXPECT_EQ(reg_->use_count(h) == -1, c.removed);
    if (c.removed)
      EXPECT_EQ(w_.log, (std::vector<std::string>{"remove_stream p/s", "~module p/s"}));
    else
      EXPECT_TRUE(w_.log.empty());
  }
}

// A destroy that leaves a playing stream at 0 uses keeps the module; a later destroy or step
// re-checks the idle time and releases it once the limits are passed.
TEST_F(RegistryTest, ModuleKeptAtZeroIsReleasedByALaterDestroyOrStep) {
  reg_->start_amf(1936);
  reg_->create(params("other", "x"));
  const uint32_t h = reg_->create(params("p", "s"));
  EXPECT_EQ(reg_->destroy(h), 0u);  // playing: kept with no use
  EXPECT_EQ(reg_->use_count(h), 0);
  w_.idle[{"p", "s"}] = 6000;
  EXPECT_EQ(reg_->destroy(h), 0u);
  EXPECT_EQ(reg_->use_count(h), -1);
  // A stale handle finds nothing, and a new module for the same ids gets a new handle.
  EXPECT_EQ(reg_->destroy(h), 0u);
  const uint32_t again = reg_->create(params("p", "s"));
  EXPECT_NE(again, h);
  EXPECT_NE(again, 0u);

  EXPECT_EQ(reg_->destroy(again), 0u);
  EXPECT_EQ(reg_->use_count(again), 0);
  w_.idle[{"p", "s"}] = 5001;
  // With another module present, step needs only idle above delay_limit: 5001 > 5000 releases the
  // zero-use module, leaving only other/x.
  reg_->step();
  EXPECT_EQ(reg_->use_count(again), -1);
  EXPECT_EQ(reg_->module_count(), 1u);
}

TEST_F(RegistryTest, StepReleasesModulesStillInUse) {
  reg_->start_amf(1936);
  const uint32_t a = reg_->create(params("a", "1"));
  reg_->create(params("a", "1"));
  const uint32_t b = reg_->create(params("b", "1"));

  // A stream whose source never delivered, reported idle by the RTMP service, goes as well.
  w_.idle[{"a", "1"}] = 5000;
  reg_->step();
  EXPECT_EQ(reg_->use_count(a), 2);
  w_.idle[{"a", "1"}] = 5001;
  w_.log.clear();
  reg_->step();
  // At 5001 step releases a/1 despite its two uses, removing the stream from the RTMP service
  // before deleting the module.
  EXPECT_EQ(reg_->use_count(a), -1);
  EXPECT_EQ(w_.log, (std::vector<std::string>{"remove_stream a/1", "~module a/1"}));

  // The only module also needs to pass delay_last.
  w_.idle[{"b", "1"}] = 300000;
  reg_->step();
  EXPECT_EQ(reg_->use_count(b), 1);
  w_.idle[{"b", "1"}] = 300001;
  reg_->step();
  EXPECT_EQ(reg_->module_count(), 0u);
}

// Even with both limits at 0, an idle time of -1 keeps the module through repeated steps, and
// destroy only lowers its use count to 0.
TEST_F(RegistryTest, StepNeverReleasesAStreamUnknownToTheRtmpService) {
  set_rules("[RULES]\ndelay_limit=0\ndelay_last=0");
  reg_->start_amf(1936);
  const uint32_t a = reg_->create(params("a", "1"));
  reg_->create(params("b", "1"));
  w_.idle.erase({"a", "1"});
  for (int i = 0; i < 3; ++i) reg_->step();
  EXPECT_EQ(reg_->use_count(a), 1);
  EXPECT_EQ(reg_->destroy(a), 0u);
  EXPECT_EQ(reg_->use_count(a), 0);
}

// step returns true when the gateway, a module or the RTMP service reports work, each checked
// alone here.
TEST_F(RegistryTest, StepReportsWorkOfAnyPart) {
  reg_->start_amf(1936);
  reg_->create(params("a", "1"));
  EXPECT_FALSE(reg_->step());
  w_.gateway_busy = true;
  EXPECT_TRUE(reg_->step());
  w_.gateway_busy = false;
  w_.busy[{"a", "1"}] = true;
  EXPECT_TRUE(reg_->step());
  w_.busy[{"a", "1"}] = false;
  w_.amf_busy = true;
  EXPECT_TRUE(reg_->step());
}

// set_rules returns the section it stores, a separate copy: a later change to the original (99999)
// does not reach it, and its delay_limit of 0 makes an idle time of 1 enough to release the
// module.
TEST_F(RegistryTest, RulesAreACopy) {
  C_config_session section("RULES");
  section.set("delay_limit", "0");
  I_config_session* kept = reg_->set_rules(&section);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, &section);
  section.set("delay_limit", "99999");
  EXPECT_EQ(kept->get_int("delay_limit", 5000), 0);

  reg_->start_amf(1936);
  reg_->create(params("other", "x"));
  const uint32_t h = reg_->create(params("p", "s"));
  w_.idle[{"p", "s"}] = 1;
  EXPECT_EQ(reg_->destroy(h), 0u);
  EXPECT_EQ(reg_->use_count(h), -1);
}

TEST_F(RegistryTest, StateAndParameters) {
  runtime_info record;
  record.clear();
  runtime_output out;
  out.record = &record;
  EXPECT_FALSE(reg_->query_state({"p", "s"}, out));  // no RTMP service yet

  reg_->start_amf(1936);
  reg_->create(params("p", "s"));
  // Ids are matched case-sensitively, and a failed query leaves the output record and count
  // untouched.
  EXPECT_FALSE(reg_->query_state({"p", "S"}, out));
  EXPECT_EQ(record.online_users(), 0u);
  EXPECT_EQ(out.count, 0u);
  EXPECT_TRUE(reg_->query_state({"p", "s"}, out));
  EXPECT_EQ(record.online_users(), 42u);
  EXPECT_EQ(out.count, 2u);

  FakeModule* module = nullptr;
  livepeer_parts p = parts();
  // A second registry whose factory remembers the built module, so its parameter text can be
  // changed directly.
  p.make_module = [&](const create_params& cp) { return module = new FakeModule(w_, cp); };
  C_livepeer reg(p);
  reg.start_amf(1936);
  reg.create(params("p", "s"));
  ASSERT_NE(module, nullptr);
  char buf[8192];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_TRUE(reg.query_parameters({"p", "s"}, buf, sizeof buf));
  // The answer is a NUL-terminated copy: the empty text overwrites the 'x' filler with a
  // terminator.
  EXPECT_STREQ(buf, "");
  module->set_parameter_text(std::string(8191, 'a'));
  // 8191 characters plus the terminator exactly fill the 8192-byte buffer; 8192 characters do not
  // fit, and the query fails.
  EXPECT_TRUE(reg.query_parameters({"p", "s"}, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), std::string(8191, 'a'));
  module->set_parameter_text(std::string(8192, 'b'));
  EXPECT_FALSE(reg.query_parameters({"p", "s"}, buf, sizeof buf));
  EXPECT_FALSE(reg.query_parameters({"q", "s"}, buf, sizeof buf));
}

// Destroying the registry deletes every module, whatever its use count or RTMP state, then the
// RTMP service, then the gateway.
TEST_F(RegistryTest, DestructionOrder) {
  reg_->start_amf(1936);
  reg_->create(params("a", "1"));
  reg_->create(params("a", "1"));
  reg_->create(params("b", "1"));
  w_.idle.erase({"b", "1"});  // unknown to the RTMP service: kept by destroy, deleted anyway
  w_.log.clear();
  reg_.reset();
  EXPECT_EQ(w_.log, (std::vector<std::string>{"~module a/1", "~module b/1", "~amf", "~gateway"}));
}

TEST(RegistryPlaceholders, RealPartsOnLoopback) {
  // The real placeholder parts: the RTMP port on 127.0.0.1, the module with no storage.
  C_livepeer reg;
  // Binds to port 0 on loopback so the kernel picks a free port, reads it back and closes the
  // socket, so start_amf can listen there.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  const uint16_t port = reg.start_amf(ntohs(a.sin_port));
  ASSERT_EQ(port, ntohs(a.sin_port));
  const uint32_t h = reg.create(params("p", "s"));
  ASSERT_NE(h, 0u);
  runtime_info record;
  record.clear();
  runtime_output out;
  out.record = &record;
  EXPECT_TRUE(reg.query_state({"p", "s"}, out));
  runtime_info zero;
  zero.clear();
  // The placeholder module leaves the record all zero and reports no entries.
  EXPECT_EQ(std::memcmp(record.bytes, zero.bytes, runtime_info::kSize), 0);
  EXPECT_EQ(out.count, 0u);
  // Known to the placeholder RTMP service, the stream counts as playing and is kept.
  EXPECT_EQ(reg.destroy(h), 0u);
  EXPECT_EQ(reg.use_count(h), 0);
  // The kept module is reused, so the same ids return the old handle.
  EXPECT_EQ(reg.create(params("p", "s")), h);
}

}  // namespace
}  // namespace livepeer
