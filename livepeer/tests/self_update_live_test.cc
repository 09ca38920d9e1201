// The self-update object on a real TCP engine against nginx and the bad server on loopback: the
// states it goes through, what it requests, and how it ends on bad answers. The test forwards the
// engine's callbacks as the control port does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/tcp_module.h"
#include "scoped_env.h"
#include "service/auto_update.h"
#include "update_fixture.h"

namespace livepeer {
namespace {

using namespace livepeer::testing;
using orvo_testing::fixture_server;
using orvo_testing::read_lines;
using orvo_testing::start_python_fixture;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// The state texts one update passes through, in order, from construction to a swapped library. A
// signed package adds "get_signature" at index 7, so it falls between "get_new_version" and
// "update_file".
const std::vector<std::string> kFullCycle = {
    "not_start",         "thread_started", "get_version_name_server", "version_server_connecting",
    "version_ack",       "get_file_server", "get_new_version",        "update_file",
    "new_version_updated"};

// Hands each engine callback to the update object, in the way the control port does. Any accepted
// socket is closed at once, so only the update's own outgoing connections are served.
class forwarder : public I_dataHandler {
 public:
  // The live_update constructor sets this right after it creates the update object, before the
  // first poll can deliver a callback.
  C_auto_update* update = nullptr;
  void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override { ::close(s); }
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override { update->i_onConnect(s, pending, ctx); }
  // The update's answer goes back to the engine unchanged.
  bool i_onData(conn_t c, const uint8_t* d, uint32_t n, void* ctx) override {
    return update->i_onData(c, d, n, ctx);
  }
  void i_onBreak(conn_t c, void* ctx) override { update->i_onBreak(c, ctx); }
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
};

// One self-update object with its own engine, stepped as the service thread would.
class live_update {
 private:
  // Declared before engine_ so the forwarder already exists when the engine receives its address.
  // Members are destroyed in reverse order, so the engine goes before the forwarder.
  forwarder forward_;
  C_TcpModule engine_;

 public:
  // The order matters. The engine is started, then the update is built on it, then the forwarder
  // is pointed at the update, and last the first state is recorded. That first entry keeps states
  // non-empty, which note() relies on when it reads back().
  live_update(const std::string& page, const std::string& library) : engine_(&forward_) {
    engine_.start_engine(true);
    update = std::make_unique<C_auto_update>(page, &engine_, library);
    forward_.update = update.get();
    states.push_back(update->state_text());
  }
  // A poll of the engine and a step, each of which may move the state.
  void pass() {
    // The state is noted after the poll and again after the step. A state that the poll enters and
    // the step leaves in the same pass is still recorded.
    engine_.poll();
    note();
    update->step();
    note();
  }
  std::string state() const { return update->state_text(); }

  // Consecutive distinct state texts. A state that comes back after a different one is recorded
  // again.
  std::vector<std::string> states;
  // Declared after the engine: goes first, closing its connection.
  std::unique_ptr<C_auto_update> update;

 private:
  void note() {
    // Appends only when the text differs from the last entry, so repeated passes in one state add
    // nothing.
    if (update && states.back() != update->state_text()) states.push_back(update->state_text());
  }
};

// Steps every object until `done` or `ms` have passed; true when `done` held.
bool run(const std::vector<live_update*>& updates, const std::function<bool()>& done, int ms) {
  // Each round passes every object once and then checks `done`. With a null `done` the loop runs
  // the full `ms` and returns false.
  const auto deadline = steady::now() + milliseconds(ms);
  while (steady::now() < deadline) {
    for (live_update* u : updates) u->pass();
    if (done && done()) return true;
  }
  // One last check after the deadline, so a condition met in the final round still counts.
  return done && done();
}

// Uses a 10 s limit unless the caller gives one.
bool run_until_state(live_update& u, const std::string& state, int ms = 10000) {
  return run({&u}, [&] { return u.state() == state; }, ms);
}

// A log line that contains `text` several times counts once.
int count_requests(const std::string& log, const std::string& text) {
  int n = 0;
  for (const std::string& line : read_lines(log))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// A temporary web root served by the nginx fixture. The tests check that the port is non-zero
// before they use it.
struct nginx_root {
  temp_folder root;
  fixture_server server;
  nginx_root() {
    ::mkdir((root.path() + "/pkg").c_str(), 0755);
    // The pkg folder is made before the server starts, so the tests can write packages under /pkg/
    // straight away.
    server = start_python_fixture("nginx_runner.py", {"--root", root.path()});
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port) + path;
  }
  std::string file(const std::string& path) const { return root.path() + path; }
  // nginx logs a request just after answering it.
  int requests(const std::string& text) const {
    // The 100 ms pause lets the log line of the last answered request be written before the log is
    // read.
    std::this_thread::sleep_for(milliseconds(100));
    return count_requests(server.log, text);
  }
};

std::string offer(const std::string& version, const std::string& url, bool rules = true) {
  std::string page = "[BC_CORE_VERSION]\ncore_version=" + version + "\nurl=" + url + "\n";
  if (rules) page += "[RULES]\ndelay_limit=300\ndelay_last=600\n";
  return page;
}

// Offered 21 against an installed 21: the update stops at "version_ack". Its RULES session appears
// only once that state is reached, and no package is requested.
TEST(UpdateLive, SameVersionReadsOnlyThePageAndServesItsRules) {
  nginx_root site;
  ASSERT_NE(site.server.port, 0);
  library_folder f("21");
  write_file(site.file("/bc_core_update.htm"), offer("21", site.url("/pkg/v22.zip")));
  live_update u(site.url("/bc_core_update.htm?"), f.lib);
  bool rules_early = false;
  ASSERT_TRUE(run({&u}, [&] {
    // Flags the case where RULES is visible in any state before "version_ack".
    if (u.state() != "version_ack" && u.update->get_session("RULES")) rules_early = true;
    return u.state() == "version_ack";
  }, 10000));
  EXPECT_FALSE(rules_early);
  ASSERT_NE(u.update->get_session("RULES"), nullptr);
  EXPECT_EQ(u.update->get_session("RULES")->get_int("delay_last", 0), 600);
  // Another 300 ms of passes shows that the state does not move on and the page is not asked for
  // again.
  run({&u}, nullptr, 300);
  EXPECT_EQ(u.state(), "version_ack");
  EXPECT_EQ(site.requests("\"GET /bc_core_update.htm? HTTP/1.1\" 200"), 1);
  EXPECT_EQ(site.requests("GET /pkg/"), 0);
}

TEST(UpdateLive, NewerVersionGoesThroughEveryState) {
  // Runs twice. In the signed pass the public key is set in the environment, and in the unsigned
  // pass it is not.
  for (bool signed_package : {false, true}) {
    SCOPED_TRACE(signed_package ? "signed" : "unsigned");
    nginx_root site;
    ASSERT_NE(site.server.port, 0);
    library_folder f("21");
    signing_key signer;
    ScopedEnv key("ORVO_LIVE_UPDATE_KEY", signed_package ? signer.public_pem.c_str() : nullptr);
    write_file(site.file("/bc_core_update.htm"), offer("22", site.url("/pkg/v22.zip")));
    ASSERT_TRUE(make_zip(site.file("/pkg/v22.zip"), R"({"items":[{"name":"new_version.dll","version":"22"}]})"));
    // The signature file is written in both passes, but it is requested only when the key is set,
    // as the .sig count below shows.
    signer.sign(site.file("/pkg/v22.zip"));
    live_update u(site.url("/bc_core_update.htm?"), f.lib);
    ASSERT_TRUE(run_until_state(u, "new_version_updated")) << u.state();
    std::vector<std::string> want = kFullCycle;
    if (signed_package) want.insert(want.begin() + 7, "get_signature");
    EXPECT_EQ(u.states, want);
    EXPECT_EQ(read_file(f.lib), version_file("22"));
    EXPECT_EQ(read_file(f.path("liblivepeer.so.21")), f.old_bytes);
    // The downloaded package is deleted once it is installed, and the old library is kept beside
    // the new one under its version suffix.
    EXPECT_FALSE(exists(f.path("version_0022.zip")));
    EXPECT_EQ(site.requests("GET /bc_core_update.htm?"), 1);
    // The trailing space keeps "v22.zip.sig" requests from matching.
    EXPECT_EQ(site.requests("GET /pkg/v22.zip "), 1);
    EXPECT_EQ(site.requests("GET /pkg/v22.zip.sig "), signed_package ? 1 : 0);
  }
}

// Three updates share one library folder and run side by side. Only the third is constructed after
// the key is set, so only it asks for a signature.
TEST(UpdateLive, ErrorAnswersEndTheUpdate) {
  nginx_root site;
  ASSERT_NE(site.server.port, 0);
  signing_key signer;
  ASSERT_TRUE(make_zip(site.file("/pkg/v22.zip"), R"({"items":[{"name":"new_version.dll","version":"22"}]})"));
  // missing.htm offers a zip that does not exist. unsigned.htm offers the real zip with a query
  // string, and the signature address is formed by putting ".sig" before the query:
  // /pkg/v22.zip?x=1 becomes /pkg/v22.zip.sig?x=1.
  write_file(site.file("/pkg/missing.htm"), offer("22", site.url("/pkg/nothing.zip")));
  write_file(site.file("/pkg/unsigned.htm"), offer("22", site.url("/pkg/v22.zip?x=1")));
  library_folder f("21");
  // bc_core_update.htm is never written in this test, so the page itself answers 404.
  live_update page404(site.url("/bc_core_update.htm?"), f.lib);
  live_update package404(site.url("/pkg/missing.htm?"), f.lib);
  ScopedEnv key("ORVO_LIVE_UPDATE_KEY", signer.public_pem.c_str());
  live_update signature404(site.url("/pkg/unsigned.htm?"), f.lib);
  // A page answered 404 is not asked for again within 5 s.
  run({&page404, &package404, &signature404}, nullptr, 5000);
  EXPECT_EQ(page404.state(), "access answer 404: " + site.url("/bc_core_update.htm?"));
  EXPECT_EQ(package404.state(), "access answer 404: " + site.url("/pkg/nothing.zip"));
  EXPECT_EQ(signature404.state(), "access answer 404: " + site.url("/pkg/v22.zip.sig?x=1"));
  EXPECT_EQ(site.requests("GET /bc_core_update.htm? "), 1);
  // The package is fetched once before its signature's 404 ends that update.
  EXPECT_EQ(site.requests("GET /pkg/v22.zip?x=1 "), 1);
  EXPECT_EQ(read_file(f.lib), f.old_bytes);
}

TEST(UpdateLive, BadPageAnswers) {
  library_folder f("21");
  temp_folder root;
  // Every bad server is given this page in its root. The offered port 1 is never reached in the
  // "ack" rows, because those leave the package address empty.
  write_file(root.path() + "/bc_core_update.htm", offer("22", "http://127.0.0.1:1/p.zip"));
  const struct {
    const char* mode;
    const char* ends;  // "ack": an empty page; "answer": the state names the status; "wait"
  } rows[] = {
      {"nolength", "ack"}, {"zero", "ack"},   {"chunked", "ack"},  {"huge", "ack"},
      {"garbage", "wait"}, {"bighead", "wait"}, {"junk", "wait"},  {"reset", "wait"},
      {"silent", "wait"},  {"loop", "answer"}, {"error", "answer"},
  };
  // servers, updates and all share the index of `rows`.
  std::vector<fixture_server> servers;
  std::vector<std::unique_ptr<live_update>> updates;
  std::vector<live_update*> all;
  for (const auto& row : rows) {
    servers.push_back(orvo_testing::start_python_fixture(
        "bad_http_server.py", {"--default", row.mode, "--root", root.path()}));
    ASSERT_NE(servers.back().port, 0) << row.mode;
    const std::string page = "http://127.0.0.1:" + std::to_string(servers.back().port) + "/bc_core_update.htm?";
    updates.push_back(std::make_unique<live_update>(page, f.lib));
    all.push_back(updates.back().get());
  }
  // Elapsed time is measured so that a repeat request to a waiting server can be bounded. For
  // example, after 3.2 s the bound is at most 1 + 3 + 1 = 5 requests.
  const auto start = steady::now();
  run(all, nullptr, 3000);
  const double seconds = std::chrono::duration<double>(steady::now() - start).count();
  for (size_t i = 0; i < updates.size(); ++i) {
    const auto& row = rows[i];
    live_update& u = *updates[i];
    const int requests = count_requests(servers[i].log, "bc_core_update.htm");
    if (std::string(row.ends) == "ack") {
      EXPECT_EQ(u.state(), "version_ack") << row.mode;
      EXPECT_EQ(u.update->package_address(), "") << row.mode;
      EXPECT_EQ(requests, 1) << row.mode;
    } else if (std::string(row.ends) == "answer") {
      EXPECT_EQ(u.state().rfind("access answer ", 0), 0u) << row.mode << ": " << u.state();
      EXPECT_EQ(requests, 1) << row.mode;
    } else {
      EXPECT_EQ(u.state(), "version_server_connecting") << row.mode;
      EXPECT_GE(requests, 1) << row.mode;
      EXPECT_LE(requests, 1 + int(seconds) + 1) << row.mode;
    }
    // In every mode the bytes held for the page stay within kMaxPage.
    EXPECT_LE(u.update->held_bytes(), C_auto_update::kMaxPage) << row.mode;
  }
  // Index 9 is the "loop" row and index 10 the "error" row in `rows`, so their states must name
  // status 302 and status 500.
  EXPECT_EQ(updates[9]->state().rfind("access answer 302: ", 0), 0u);
  EXPECT_EQ(updates[10]->state().rfind("access answer 500: ", 0), 0u);
}

TEST(UpdateLive, BadPackages) {
  library_folder f("21");
  nginx_root site;
  ASSERT_NE(site.server.port, 0);
  // A sparse package just over the 64 MiB cap.
  const int fd = ::open(site.file("/pkg/big.zip").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // 65 << 20 is 68,157,440 bytes, or 65 MiB. ftruncate extends the file without writing any data.
  ASSERT_EQ(::ftruncate(fd, 65 << 20), 0);
  ::close(fd);
  temp_folder bad_root;
  // A 1 MiB body of 'z' bytes that each bad server hands out in its own mode.
  write_file(bad_root.path() + "/pkg.zip", std::string(1 << 20, 'z'));

  const char* bad_modes[] = {"nolength", "huge", "zero", "stallbody"};
  std::vector<fixture_server> servers;
  std::vector<std::unique_ptr<live_update>> updates;
  std::vector<live_update*> all;
  // Each call writes a page that offers `package` and adds an update on it. updates[0] is "big",
  // and updates[1] to updates[4] follow bad_modes, so updates[4] is "stallbody".
  auto add = [&](const std::string& name, const std::string& package) {
    write_file(site.file("/pkg/" + name + ".htm"), offer("22", package));
    updates.push_back(std::make_unique<live_update>(site.url("/pkg/" + name + ".htm?"), f.lib));
    all.push_back(updates.back().get());
  };
  add("big", site.url("/pkg/big.zip"));
  for (const char* mode : bad_modes) {
    servers.push_back(start_python_fixture("bad_http_server.py", {"--default", mode, "--root", bad_root.path()}));
    ASSERT_NE(servers.back().port, 0) << mode;
    add(mode, "http://127.0.0.1:" + std::to_string(servers.back().port) + "/pkg.zip");
  }
  // Stops once the first four have failed on size and the stalled one holds at least 131072 bytes
  // (128 KiB). Otherwise it gives up after 10 s.
  run(all, [&] {
    for (size_t i = 0; i < 4; ++i)
      if (updates[i]->state() != "install failed: size") return false;
    return updates[4]->update->held_bytes() >= 131072;
  }, 10000);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(updates[i]->state(), "install failed: size") << i;
    // A size failure releases everything that was downloaded.
    EXPECT_EQ(updates[i]->update->held_bytes(), 0u) << i;
  }
  // A package that stalls keeps its state and holds only what arrived; a stop is not delayed.
  live_update& stalled = *updates[4];
  run(all, nullptr, 500);
  EXPECT_EQ(stalled.state(), "get_new_version");
  EXPECT_LE(stalled.update->held_bytes(), 131072u);
  const auto start = steady::now();
  // Destroying the update in the middle of a download must return within 500 ms, and the library
  // must stay as it was.
  stalled.update.reset();
  EXPECT_LT(steady::now() - start, milliseconds(500));
  EXPECT_EQ(read_file(f.lib), f.old_bytes);
}

}  // namespace
}  // namespace livepeer
