// The control port with a fake registry. Requests go through the real request loop and dispatch;
// a fake engine takes the replies, except in the test of the shared engine, which uses sockets.
#include "service/command_parser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/auto_update.h"
#include "net/config_session.h"
#include "service/livepeer.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "net/runtime_info.h"
#include "fakes/fake_engine.h"
#include "scoped_env.h"

namespace livepeer {
namespace {

// --- fakes ------------------------------------------------------------------------------------

using fakes::FakeEngine;

class FakeRegistry : public I_livepeer {
 public:
  uint16_t start_amf(uint16_t) override { return 1936; }
  uint32_t create(const create_params& p) override {
    created.push_back(p);
    return create_answer;
  }
  uint32_t destroy(uint32_t handle) override {
    destroyed.push_back(handle);
    return destroy_answer;
  }
  // When the state is unknown it returns false and leaves out untouched; otherwise it reports 7
  // online users and bitmap 5 over state_count entries.
  bool query_state(const stream_ids& ids, runtime_output& out) override {
    queried.push_back(ids);
    if (!state_known) return false;
    out.record->set_online_users(7);
    out.bitmap = 5;
    out.count = state_count;
    return true;
  }
  // Fails unless the text and its terminating zero fit in size bytes.
  bool query_parameters(const stream_ids&, char* buffer, uint32_t size) override {
    if (!has_parameters || parameters.size() >= size) return false;
    std::memcpy(buffer, parameters.c_str(), parameters.size() + 1);
    return true;
  }
  bool step() override { return false; }
  // Keeps an owned copy of the section and hands back a pointer to that copy.
  I_config_session* set_rules(I_config_session* section) override {
    rules.push_back(std::make_unique<C_config_session>(*section));
    return rules.back().get();
  }

  uint32_t create_answer = 0x12345678;
  uint32_t destroy_answer = 0;
  bool state_known = false;
  uint32_t state_count = 0;
  bool has_parameters = false;
  std::string parameters;
  std::vector<create_params> created;
  std::vector<uint32_t> destroyed;
  std::vector<stream_ids> queried;
  std::vector<std::unique_ptr<C_config_session>> rules;
};

// Wall-clock seconds stay fixed at now so script ids are predictable; ticks and sleeps use the
// real clock.
class FakeClock : public platform::Clock {
 public:
  uint32_t tick_ms() override { return platform::system_clock().tick_ms(); }
  int64_t unix_seconds() override { return now; }
  void sleep_ms(uint32_t ms) override { platform::system_clock().sleep_ms(ms); }
  int64_t now = 1700000000;
};

// The parser with the fake engine; `with_update` false makes it run without self-update object.
class TestParser : public C_command_parser {
 public:
  // The control port is 40001.
  explicit TestParser(I_livepeer* registry, bool with_update = true)
      : C_command_parser(registry, 40001), with_update_(with_update) {}
  FakeEngine* engine = nullptr;

 protected:
  // Keeps the engine it creates so tests can reach the fake's records.
  I_tcpModule* create_engine() override { return engine = new FakeEngine(); }
  C_auto_update* create_auto_update(const std::string& address, I_tcpModule* e) override {
    return with_update_ ? C_command_parser::create_auto_update(address, e) : nullptr;
  }

 private:
  bool with_update_;
};

struct Answer {
  bool closed = false;   // closed by the parser (with or without an answer)
  std::string raw;       // everything sent
  std::string body;      // after the header; empty when nothing was sent
};

class CommandParserTest : public ::testing::Test {
 protected:
  // The clock and the log sink are installed before the parser is built; standard output goes to
  // out_, every other channel to debug_.
  void SetUp() override {
    platform::set_clock(&clock_);
    platform::set_log_sink([this](platform::LogChannel ch, std::string_view text) {
      (ch == platform::LogChannel::Stdout ? out_ : debug_).append(text);
    });
    parser_ = std::make_unique<TestParser>(&registry_);
    ASSERT_TRUE(parser_->init());
  }
  void TearDown() override {
    // The parser goes first, while its clock and sink are still installed.
    parser_.reset();
    platform::set_log_sink(nullptr);
    platform::set_clock(nullptr);
  }

  FakeEngine& engine() { return *parser_->engine; }

  conn_t open_connection() {
    // A real descriptor is needed because a failing attach closes it; both addresses are loopback,
    // 0x7F000001.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    parser_->i_onAccept(1, fd, 0x7F000001, 50000, 0x7F000001, 40001);
    return engine().last_attached;
  }

  // Feeds the bytes as one received piece; answers whether the parser kept the connection.
  bool feed(conn_t c, const std::string& bytes) {
    return parser_->i_onData(c, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                             nullptr);
  }

  // body is everything after the first blank line; raw and body stay empty when nothing was sent.
  Answer answer_of(conn_t c) {
    Answer a;
    a.closed = engine().closed.count(c) != 0;
    a.raw = engine().sent[c];
    const size_t end = a.raw.find("\r\n\r\n");
    if (end != std::string::npos) a.body = a.raw.substr(end + 4);
    return a;
  }

  Answer ask(const std::string& uri, const std::string& method = "GET") {
    const conn_t c = open_connection();
    // The parser's return value must agree with whether the fake engine saw it close the
    // connection.
    const bool kept = feed(c, method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1:32768\r\n\r\n");
    Answer a = answer_of(c);
    EXPECT_EQ(kept, !a.closed) << uri;
    return a;
  }

  static std::string reply_of(const std::string& body) {
    // The exact header the parser writes; Content-Length is the body's byte count.
    return "HTTP/1.1 200 OK\r\nServer: privateServer\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + body;
  }

  FakeClock clock_;
  FakeRegistry registry_;
  std::unique_ptr<TestParser> parser_;
  std::string out_, debug_;
};

// All seven keys that create needs. time_server has no port and http_source is a full URL; the
// parser reshapes both.
constexpr const char* kCreate =
    "/?cmd=create&broker=10.0.0.1:9000&tracker=10.0.0.2:9001&time_server=10.0.0.3&"
    "http_source=http://10.0.0.4:8080/live/&dts=10.0.0.5:9002&program_id=p1&stream_id=s1";

std::string version_page(int v) {
  return "<html><head><title>runtime_info</title><body leftmargin=0 rightmargin=0 topmargin=0 "
         "bottommargin=0>" + std::to_string(v) + "</body></html>\n";
}

// --- the query text and the handle text -------------------------------------------------------

TEST(CommandParserQuery, PairsAsTheControlPortReadsThem) {
  // 1023 characters is the longest key or value kept; 1024 ends the parse.
  const std::string k1023(1023, 'k'), v1023(1023, 'v');
  struct Case {
    std::string text;
    query_map want;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"  a=  1& \tb=2", {{"a", "1"}, {"b", "2"}}},
      {"a&b=1", {{"a&b", "1"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a=1&b", {{"a", "1"}}},
      {"a=&=x", {{"a", ""}, {"", "x"}}},
      {"", {}},
      {"=", {{"", ""}}},
      {"&&", {}},
      {"x=%41+b&y=a+b%2", {{"x", "%41+b"}, {"y", "a+b%2"}}},
      {k1023 + "=1&v=" + v1023, {{k1023, "1"}, {"v", v1023}}},
      {"a=1&" + std::string(1024, 'k') + "=1&b=2", {{"a", "1"}}},
      {"a=1&b=" + std::string(1024, 'v') + "&c=3", {{"a", "1"}}},
  };
  // Whitespace before a key or value is dropped, and a key runs up to its '=', so "a&b=1" keeps
  // "a&b" as its key. A trailing part without '=' is dropped, and the later duplicate wins.
  // Percent and plus signs stay as written. A 1024-character key or value ends the parse, keeping
  // only the pairs before it.
  for (const Case& c : cases) {
    query_map got;
    parse_query(c.text, got);
    EXPECT_EQ(got, c.want) << c.text.substr(0, 40);
  }
}

// The text is the handle's four bytes, low byte first, each as two hex digits: 0x12345678 gives
// "78563412".
TEST(CommandParserHandle, TextBothWays) {
  struct Case {
    uint32_t handle;
    const char* text;
  } cases[] = {{0, "00000000"}, {0x12345678, "78563412"}, {0xAB00CDEF, "EFCD00AB"}, {0xFFFFFFFF, "FFFFFFFF"}};
  for (const Case& c : cases) {
    EXPECT_EQ(handle_to_text(c.handle), c.text);
    EXPECT_EQ(handle_from_text(c.text), c.handle);
  }
  // Lowercase hex digits are read too.
  EXPECT_EQ(handle_from_text("efcd00ab"), 0xAB00CDEFu);
  // Parsing stops at the first pair that is not hex and keeps the bytes read so far. "12zz5678"
  // gives only the low byte 0x12, "1z345678" gives 0, and "123456g8" gives 0x12, 0x34 and 0x56 as
  // 0x563412.
  EXPECT_EQ(handle_from_text("12zz5678"), 0x12u);
  EXPECT_EQ(handle_from_text("1z345678"), 0u);
  EXPECT_EQ(handle_from_text("123456g8"), 0x563412u);
}

// --- dispatch ---------------------------------------------------------------------------------

TEST_F(CommandParserTest, PolicyFilesAnywhereInTheUri) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!-- Policy file format: http://www.adobe.com/devnet/articles/crossdomain_policy_file_spec.html -->\n"
      "<cross-domain-policy>\n<allow-access-from domain=\"*\" />\n</cross-domain-policy>\n";
  const std::string js =
      "//\np2p_module_exist = true;\n//<cross-domain-policy>\n//<allow-access-from domain=\"*\" />\n"
      "//</cross-domain-policy>\n";
  struct Case {
    const char* uri;
    const std::string* body;
  } cases[] = {
      {"/crossdomain.xml", &xml},
      {"/a/b/crossdomain.xml", &xml},
      {"/?cmd=query_version&x=crossdomain.xml", &xml},
      {"/crossdomain.js?crossdomain.xml", &xml},
      {"/crossdomain.js", &js},
      {"/x/crossdomain.js?t=1", &js},
  };
  // Any URI containing "crossdomain.xml", in its path or its query, gets the XML even when a
  // command is present; otherwise "crossdomain.js" gets the script. The connection stays open
  // after either answer.
  for (const Case& c : cases) {
    Answer a = ask(c.uri);
    EXPECT_EQ(a.raw, reply_of(*c.body)) << c.uri;
    EXPECT_FALSE(a.closed) << c.uri;
  }
}

TEST_F(CommandParserTest, UnanswerableRequestsAreClosedWithoutAnswer) {
  // No command, an unknown or empty command, or a command missing a key it needs.
  for (const char* uri : {"/index.htm", "/?a=1&b=2", "/?cmd=nothing", "/?cmd=", "/?=1&=2", "/?", "/?&&",
                          "/?cmd=destroy", "/?cmd=query_state&program_id=p", "/?cmd=frame&stream_id=s",
                          "/?cmd=query_parameters&program_id=p"}) {
    Answer a = ask(uri);
    EXPECT_TRUE(a.closed) << uri;
    EXPECT_EQ(a.raw, "") << uri;
  }
  // A malformed request line leaves no URI.
  const conn_t c = open_connection();
  // A request line without a URI is refused, and the connection leaves the parser's count.
  EXPECT_FALSE(feed(c, "GET\r\n\r\n"));
  EXPECT_EQ(answer_of(c).raw, "");
  EXPECT_EQ(parser_->connection_count(), 0u);
}

TEST_F(CommandParserTest, MethodAndPathDoNotMatter) {
  // Only the cmd key decides; the path and the method are ignored.
  const std::string want = reply_of(version_page(parser_->auto_update()->current_version()));
  EXPECT_EQ(ask("/?cmd=query_version").raw, want);
  EXPECT_EQ(ask("/x/y.htm?cmd=query_version").raw, want);
  EXPECT_EQ(ask("/?cmd=query_version", "POST").raw, want);
}

TEST_F(CommandParserTest, CreateNeedsEverySevenKeys) {
  for (const char* key : {"broker", "tracker", "time_server", "http_source", "dts", "program_id", "stream_id"}) {
    std::string uri = kCreate;
    // Each key in turn is renamed to no_<key>, so the request lacks exactly that one key.
    const size_t at = uri.find(std::string("&") + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    uri.replace(at + 1, strlen(key), std::string("no_") + key);
    Answer a = ask(uri);
    EXPECT_TRUE(a.closed) << key;
    EXPECT_EQ(a.raw, "") << key;
  }
  // A refused create never reaches the registry.
  EXPECT_TRUE(registry_.created.empty());
}

// --- "create" and "destroy" -------------------------------------------------------------------

TEST_F(CommandParserTest, CreateBuildsTheRecord) {
  Answer a = ask(std::string(kCreate) + "&log_server=10.0.0.6:5201");
  // The fake's handle 0x12345678 comes back as handle text.
  EXPECT_EQ(a.body, "78563412");
  ASSERT_EQ(registry_.created.size(), 1u);
  const create_params& p = registry_.created[0];
  EXPECT_EQ(p.program_id, "p1");
  EXPECT_EQ(p.stream_id, "s1");
  EXPECT_EQ(p.broker, "10.0.0.1:9000");
  EXPECT_EQ(p.tracker, "10.0.0.2:9001");
  // A time server without a port gets port 80. The HTTP source is reduced to host and port, and
  // the full URL is kept in raw_http_source.
  EXPECT_EQ(p.time_server, "10.0.0.3:80");
  EXPECT_EQ(p.http_source, "10.0.0.4:8080");
  EXPECT_EQ(p.raw_http_source, "http://10.0.0.4:8080/live/");
  EXPECT_EQ(p.dts, "10.0.0.5:9002");
  EXPECT_EQ(p.log_server, "10.0.0.6:5201");
  EXPECT_EQ(p.upnp_gateway, nullptr);
  EXPECT_EQ(p.parameter_text, "");
  EXPECT_EQ(p.system, static_cast<I_system*>(parser_.get()));

  // Without a log server, or with one that does not resolve, the tracker stands in.
  for (const std::string extra : {"", "&log_server=10.0.0.6:99999", "&log_server="}) {
    registry_.created.clear();
    ask(kCreate + extra);
    ASSERT_EQ(registry_.created.size(), 1u) << extra;
    // Port 99999 is out of range and the empty value has no address, so both end up like an absent
    // key.
    EXPECT_EQ(registry_.created[0].log_server, "10.0.0.2:9001") << extra;
  }
}

TEST_F(CommandParserTest, UnresolvedAddressGivesHandleZeroWithoutTheRegistry) {
  for (const char* bad : {"&broker=&", "&dts=10.0.0.5:70000&", "&http_source=&"}) {
    // The appended empty or out-of-range value replaces the good one in kCreate.
    std::string uri = std::string(kCreate) + bad + "x=1";  // a later key replaces the earlier one
    Answer a = ask(uri);
    // An address that does not resolve gives a 200 answer with handle 0, and create is never
    // called.
    EXPECT_EQ(a.raw, reply_of("00000000")) << bad;
  }
  EXPECT_TRUE(registry_.created.empty());
  // A registry handle of 0 gives the same text.
  registry_.create_answer = 0;
  EXPECT_EQ(ask(kCreate).body, "00000000");
}

TEST_F(CommandParserTest, ScriptIdsShareOneCounterPerSecond) {
  // Ids are the clock's Unix seconds shifted up 32 bits plus a counter; with now at 1700000000 the
  // first id is 1700000000 << 32 and the next adds 1.
  const int64_t t = clock_.now;
  auto fn = [](int64_t id) {
    return "\nfunction fn" + std::to_string(id) + "() { \nhandle = \"78563412\"; }\nfn" + std::to_string(id) + "();\n";
  };
  auto dfn = [](int64_t id, int count) {
    return "\nfunction dfn" + std::to_string(id) + "() { \nuse_count = " + std::to_string(count) + "; }\ndfn" +
           std::to_string(id) + "();\n";
  };
  EXPECT_EQ(ask(std::string(kCreate) + "&script=true").body, fn(t << 32));
  EXPECT_EQ(ask(std::string(kCreate) + "&script=true").body, fn((t << 32) + 1));
  // Destroy draws from the same counter, and its script carries the registry's count.
  registry_.destroy_answer = 3;
  EXPECT_EQ(ask("/?cmd=destroy&handle=78563412&script=true").body, dfn((t << 32) + 2, 3));
  // next_script_id draws an id as well, as the next destroy's + 1 shows; a new second restarts the
  // counter at 0.
  EXPECT_EQ(parser_->next_script_id(), (t << 32) + 3);
  clock_.now = t + 1;
  EXPECT_EQ(parser_->next_script_id(), (t + 1) << 32);
  EXPECT_EQ(ask("/?cmd=destroy&handle=78563412&script=true").body, dfn(((t + 1) << 32) + 1, 3));
  // Only "true" asks for the script form.
  EXPECT_EQ(ask(std::string(kCreate) + "&script=TRUE").body, "78563412");
}

TEST_F(CommandParserTest, DestroyAnswersAndHandleChecks) {
  registry_.destroy_answer = 5;
  // The plain answer is "0" although the registry returned 5; the count appears only in the script
  // form.
  EXPECT_EQ(ask("/?cmd=destroy&handle=78563412").raw, reply_of("0"));
  // The partly hex handle still reaches destroy, as 0x12.
  EXPECT_EQ(ask("/?cmd=destroy&handle=12zz5678").body, "0");
  EXPECT_EQ(registry_.destroyed, (std::vector<uint32_t>{0x12345678, 0x12}));
  // A handle that is not exactly eight characters is refused before the registry is called.
  for (const char* bad : {"1234567", "123456789", ""}) {
    Answer a = ask(std::string("/?cmd=destroy&handle=") + bad);
    EXPECT_TRUE(a.closed) << bad;
    EXPECT_EQ(a.raw, "") << bad;
  }
  EXPECT_EQ(registry_.destroyed.size(), 2u);
}

TEST_F(CommandParserTest, StandardOutputLines) {
  // Standard output lines are compared exactly as written, spelling included.
  ask(kCreate);
  EXPECT_EQ(out_, "create s1 done reutrn 78563412\n");
  out_.clear();
  ask(std::string(kCreate) + "&script=true");
  // In the script form the line holds the script in place of the handle, followed by one more
  // newline.
  EXPECT_EQ(out_, "create s1 done reutrn \nfunction fn" + std::to_string(clock_.now << 32) +
                      "() { \nhandle = \"78563412\"; }\nfn" + std::to_string(clock_.now << 32) + "();\n\n");
  out_.clear();
  ask("/?cmd=destroy&handle=78563412");
  EXPECT_EQ(out_, "destroy 78563412 done\n");
  out_.clear();
  ask("/?cmd=destroy&handle=785634");
  // A refused handle leaves the line unfinished, with no "done" and no newline.
  EXPECT_EQ(out_, "destroy 785634 ");
}

// --- the other answers ------------------------------------------------------------------------

TEST_F(CommandParserTest, ReplyHeaderIsExact) {
  registry_.has_parameters = true;
  registry_.parameters = "[download_info]\r\ntask_check_interval=20\r\n";
  // 41 is the body length: 17 bytes for the first line with its CRLF, 24 for the second.
  const conn_t c = open_connection();
  ASSERT_TRUE(feed(c, "GET /?cmd=query_parameters&program_id=p&stream_id=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(engine().sent[c],
            "HTTP/1.1 200 OK\r\nServer: privateServer\r\nContent-Length: 41\r\nContent-Type: text/html\r\n\r\n"
            "[download_info]\r\ntask_check_interval=20\r\n");
  // Header and body go out in a single send, and the fake engine records a Nagle value of 0.
  EXPECT_EQ(engine().sends[c], 1);
  EXPECT_EQ(engine().last_nagle, 0);
}

TEST_F(CommandParserTest, ParametersUpToTheBufferSize) {
  registry_.has_parameters = true;
  // 8191 bytes plus the terminating zero still fit; one byte more makes the fake refuse, and the
  // parser closes the connection.
  registry_.parameters = std::string(8191, 'p');
  EXPECT_EQ(ask("/?cmd=query_parameters&program_id=p&stream_id=s").body, registry_.parameters);
  registry_.parameters.push_back('p');
  EXPECT_TRUE(ask("/?cmd=query_parameters&program_id=p&stream_id=s").closed);
  registry_.parameters.clear();
  Answer empty = ask("/?cmd=query_parameters&program_id=p&stream_id=s");
  // Empty parameters still get a 200 answer with an empty body.
  EXPECT_EQ(empty.raw, reply_of(""));
  registry_.has_parameters = false;
  EXPECT_TRUE(ask("/?cmd=query_parameters&program_id=p&stream_id=s").closed);
}

TEST_F(CommandParserTest, VersionPageAndCoreVersionValue) {
  // The placeholder reads the version of the file that holds the service's code.
  std::string path, text;
  // Finds the file holding the parser's code through the address of update_page_address, then
  // reads its product version, or uses 0 when there is none.
  ASSERT_TRUE(module_path_of(reinterpret_cast<const void*>(&update_page_address), path));
  const int own = file_product_version(path, text) ? atoi(text.c_str()) : 0;
  EXPECT_EQ(parser_->auto_update()->current_version(), own);
  EXPECT_EQ(ask("/?cmd=query_version").body, version_page(own));
  EXPECT_EQ(std::string(parser_->get("core_version")), std::to_string(own));
  EXPECT_EQ(parser_->get("other"), nullptr);
  // Without an update host nothing is fetched: the object only supplies the version.
  EXPECT_EQ(parser_->auto_update()->page_address(), "");
  // Without an update host, stepping does not start a fetch.
  parser_->step();
  EXPECT_STREQ(parser_->auto_update()->state_text(), "not_start");
  {
    // With ORVO_LIVE_UPDATE_HOST set, the update page address is built from that host.
    ScopedEnv host("ORVO_LIVE_UPDATE_HOST", "127.0.0.1:8080");
    TestParser configured(&registry_);
    ASSERT_TRUE(configured.init());
    EXPECT_EQ(configured.auto_update()->page_address(), "http://127.0.0.1:8080/bc_core_update.htm?");
    EXPECT_STREQ(configured.auto_update()->state_text(), "not_start");
  }
  // The control port listens on loopback only.
  EXPECT_EQ(engine().listened_port, 40001);
  EXPECT_EQ(engine().listened_ip, uint32_t(INADDR_LOOPBACK));

  TestParser bare(&registry_, false);
  // Without the update object there is no core_version value, before init or after it.
  EXPECT_EQ(bare.get("core_version"), nullptr);
  ASSERT_TRUE(bare.init());
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bare.i_onAccept(1, fd, 0, 0, 0, 0);
  const std::string req = "GET /?cmd=query_version HTTP/1.1\r\n\r\n";
  const conn_t c = bare.engine->last_attached;
  ASSERT_NE(c, 0u);
  bare.i_onData(c, reinterpret_cast<const uint8_t*>(req.data()), uint32_t(req.size()), nullptr);
  // The version page then shows 7 instead of the file's version.
  EXPECT_EQ(bare.engine->sent[c], reply_of(version_page(7)));
  EXPECT_EQ(bare.get("core_version"), nullptr);
}

TEST_F(CommandParserTest, FramePage) {
  const std::string want =
      "<html><head><title>runtime_info</title><body>\n<div id = tag_area></div>\n"
      "<iframe name = abc src = \"abc.htm?cmd=query_state&program_id=cctv1&stream_id=800k\" width=0 height=0 "
      "style=display:none></iframe>\n<script language = javascript>\nvar program_id=\"cctv1\";\n"
      "var stream_id=\"800k\";\nfunction display_runtime_info() {\n    document.frames.abc.location.reload();\n"
      "    var sub_window = document.frames.abc.document.body.innerHTML;\n"
      "    document.getElementById(\"tag_area\").innerHTML = sub_window;\n}\n"
      "window.setInterval(display_runtime_info, 2000);\n</script>\n";
  EXPECT_EQ(ask("/?cmd=frame&program_id=cctv1&stream_id=800k").raw, reply_of(want));

  // Ids from the query cannot leave their attribute or string.
  Answer evil = ask("/?cmd=frame&program_id=a\"><script>x()</script>&stream_id=b\";alert(1)//\\:/-_.~");
  // In the iframe URL each id is percent-encoded except letters, digits and "-_.~". In the script
  // strings, quotes, angle brackets, parentheses and backslashes become \xHH, while "/" and ":"
  // stay.
  EXPECT_NE(evil.body.find("program_id=a%22%3E%3Cscript%3Ex%28%29%3C%2Fscript%3E&stream_id=b%22%3Balert%281%29%2F%2F%5C%3A%2F-_.~\""),
            std::string::npos);
  EXPECT_NE(evil.body.find("var program_id=\"a\\x22\\x3E\\x3Cscript\\x3Ex\\x28\\x29\\x3C/script\\x3E\";\n"),
            std::string::npos);
  EXPECT_NE(evil.body.find("var stream_id=\"b\\x22\\x3Balert\\x281\\x29//\\x5C:/-_.~\";\n"), std::string::npos);
  // No literal script tag from the ids survives into the page.
  EXPECT_EQ(evil.body.find("<script>"), std::string::npos);
}

TEST_F(CommandParserTest, QueryStatePages) {
  registry_.state_known = true;
  registry_.state_count = 3;
  Answer xml = ask("/?cmd=query_state&program_id=p&stream_id=s");
  ASSERT_EQ(registry_.queried.size(), 1u);
  // The ids reach the registry as given.
  EXPECT_EQ(registry_.queried[0], (stream_ids{"p", "s"}));
  EXPECT_EQ(xml.body.rfind("<?xml version=\"1.0\"?>\n<runtime_info>\n<runtime_info_version>0</runtime_info_version>\n", 0), 0u);
  EXPECT_NE(xml.body.find("<online_users>7</online_users>\n"), std::string::npos);
  // The fake's bitmap 5 over 3 entries prints as "1-0-1".
  EXPECT_NE(xml.body.find("<bit_map>1-0-1</bit_map>\n</runtime_info>\n"), std::string::npos);
  // The page is also written to the debug channel between CRLFs.
  EXPECT_EQ(debug_, "\r\n" + xml.body + "\r\n");

  runtime_info record;
  record.clear();
  record.set_online_users(7);
  runtime_output out;
  out.record = &record;
  out.bitmap = 5;
  out.count = 3;
  // Only the exact value "html" selects the HTML page; "json", an empty value or "HTML" all give
  // the XML page.
  EXPECT_EQ(ask("/?cmd=query_state&program_id=p&stream_id=s&display=html").body,
            format_runtime_page(out, runtime_page_format::html));
  for (const char* other : {"json", "", "HTML"})
    EXPECT_EQ(ask(std::string("/?cmd=query_state&program_id=p&stream_id=s&display=") + other).body, xml.body);

  // An unknown stream still gets its page; the record stays zero.
  registry_.state_known = false;
  // When the registry does not know the stream, the page shows a zero record and an empty bit map.
  Answer zero = ask("/?cmd=query_state&program_id=x&stream_id=y");
  EXPECT_NE(zero.body.find("<online_users>0</online_users>"), std::string::npos);
  EXPECT_NE(zero.body.find("<bit_map></bit_map>"), std::string::npos);

  // The debugger copy is cut; the answer is not.
  registry_.state_known = true;
  registry_.state_count = 1000;
  debug_.clear();
  Answer big = ask("/?cmd=query_state&program_id=p&stream_id=s");
  EXPECT_GT(big.body.size(), 2100u);
  // With 1000 entries the page passes 2100 bytes; the debug copy keeps its first 2047 characters,
  // counting the leading CRLF, and loses the trailing CRLF.
  EXPECT_EQ(debug_, ("\r\n" + big.body).substr(0, 2047));
}

// --- the request loop -------------------------------------------------------------------------

TEST_F(CommandParserTest, RequestLoopPiecesAndBursts) {
  const std::string req = "GET /?cmd=query_version HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string want = reply_of(version_page(parser_->auto_update()->current_version()));

  const conn_t split = open_connection();
  // Half a request sends nothing, and the rest completes it.
  EXPECT_TRUE(feed(split, req.substr(0, 10)));
  EXPECT_EQ(engine().sent[split], "");
  EXPECT_TRUE(feed(split, req.substr(10)));
  EXPECT_EQ(engine().sent[split], want);

  const conn_t bytewise = open_connection();
  for (char ch : req) EXPECT_TRUE(feed(bytewise, std::string(1, ch)));
  EXPECT_EQ(engine().sent[bytewise], want);

  // The second request of a burst is dropped; the connection stays for the next one.
  const conn_t burst = open_connection();
  // Both requests arrive in one piece and only one answer is sent, yet the next piece is still
  // answered.
  EXPECT_TRUE(feed(burst, req + req));
  EXPECT_EQ(engine().sent[burst], want);
  EXPECT_TRUE(feed(burst, req));
  EXPECT_EQ(engine().sent[burst], want + want);
  EXPECT_FALSE(engine().closed.count(burst));
}

TEST_F(CommandParserTest, HeaderThatCannotEndWithin8191BytesIsClosed) {
  // A header ending exactly at byte 8191 is still answered.
  const std::string head = "GET /?cmd=query_version HTTP/1.1\r\nX: ";
  // 8191 bytes, counting the closing blank line.
  const std::string fits = head + std::string(8191 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 8191u);
  const conn_t ok = open_connection();
  EXPECT_TRUE(feed(ok, fits));
  EXPECT_NE(engine().sent[ok], "");

  const conn_t c = open_connection();
  // 8190 bytes without a blank line are held waiting; one more byte makes 8191 without an end, and
  // the connection is closed unanswered.
  const std::string filler = head + std::string(8190 - head.size(), 'a');
  EXPECT_TRUE(feed(c, filler));
  EXPECT_TRUE(engine().is_open(c));
  EXPECT_FALSE(feed(c, "a"));
  EXPECT_TRUE(engine().closed.count(c));
  EXPECT_EQ(engine().sent[c], "");
  // Only the first connection, answered above, remains.
  EXPECT_EQ(parser_->connection_count(), 1u);
}

TEST_F(CommandParserTest, FailedSendOrAttachAndBreaks) {
  // A failed send closes the connection, and the data callback returns false.
  engine().send_ok = false;
  const conn_t c = open_connection();
  EXPECT_FALSE(feed(c, "GET /?cmd=query_version HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(engine().closed.count(c));
  engine().send_ok = true;

  engine().attach_ok = false;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  parser_->i_onAccept(1, fd, 0, 0, 0, 0);
  // When attach fails the parser closes the descriptor itself, so fcntl finds it closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the parser
  EXPECT_EQ(parser_->connection_count(), 0u);
  engine().attach_ok = true;

  const conn_t d = open_connection();
  EXPECT_EQ(parser_->connection_count(), 1u);
  // A break from the engine removes the connection and closes it.
  parser_->i_onBreak(d, nullptr);
  EXPECT_EQ(parser_->connection_count(), 0u);
  EXPECT_TRUE(engine().closed.count(d));
}

// --- the "RULES" hand-off ---------------------------------------------------------------------

TEST_F(CommandParserTest, RulesAreHandedOnOnce) {
  C_auto_update* update = parser_->auto_update();
  // A page without a RULES section hands nothing over and leaves state_text empty, however often
  // step runs.
  update->take_page("[BC_CORE_VERSION]\ncore_version=21\n");
  for (int i = 0; i < 3; ++i) parser_->step();
  EXPECT_TRUE(registry_.rules.empty());
  EXPECT_EQ(parser_->state_text(), "");

  update->take_page("[RULES]\ndelay_limit=0");
  // One step hands the RULES section to the registry, which reads delay_limit as 0 rather than its
  // default of 5000.
  parser_->step();
  ASSERT_EQ(registry_.rules.size(), 1u);
  EXPECT_EQ(registry_.rules[0]->name(), "RULES");
  EXPECT_EQ(registry_.rules[0]->get_int("delay_limit", 5000), 0);
  EXPECT_EQ(parser_->state_text(), "rules_updated");

  update->take_page("[RULES]\ndelay_limit=9000");
  // A second RULES page is not handed over.
  parser_->step();
  EXPECT_EQ(registry_.rules.size(), 1u);
}

// --- the engine shared with the self-update object --------------------------------------------

class SharingUpdate : public C_auto_update {
 public:
  // An update object that, on its first step, opens a loopback connection through the engine it
  // shares with the parser. It sends "ping" once connected, collects what arrives, and records
  // connect and break events.
  SharingUpdate(const std::string& address, I_tcpModule* engine, uint16_t port)
      : C_auto_update(address, engine), port_(port) {}
  bool step() override {
    if (!asked_) {
      asked_ = true;
      // pending is the id the engine gives the outgoing connection; i_onConnect checks that this
      // id and the ctx_ address come back.
      pending = engine()->connect_to(INADDR_LOOPBACK, port_, 0, 0, &ctx_, 4000);
    }
    return false;
  }
  void i_onConnect(socket_t s, conn_t p, void* ctx) override {
    events.push_back("connect");
    EXPECT_EQ(p, pending);
    EXPECT_EQ(ctx, &ctx_);
    ASSERT_GE(s, 0);
    // The connected socket is attached under the same context, so later data and breaks carry
    // &ctx_.
    conn = engine()->attach_socket(s, &ctx_, 1);
    EXPECT_NE(conn, 0u);
    engine()->send(conn, "ping", 4);
  }
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override {
    EXPECT_EQ(c, conn);
    EXPECT_EQ(ctx, &ctx_);
    received.append(reinterpret_cast<const char*>(data), len);
    return true;
  }
  void i_onBreak(conn_t c, void*) override {
    events.push_back("break");
    // The update object closes its own connection on a break.
    engine()->close(c);
  }

  conn_t pending = 0, conn = 0;
  std::vector<std::string> events;
  std::string received;

 private:
  uint16_t port_;
  bool asked_ = false;
  int ctx_ = 0;
};

// Uses the real engine, since create_engine is not overridden, together with a SharingUpdate aimed
// at update_port.
class SharingParser : public C_command_parser {
 public:
  SharingParser(I_livepeer* registry, uint16_t port, uint16_t update_port)
      : C_command_parser(registry, port), update_port_(update_port) {}

 protected:
  C_auto_update* create_auto_update(const std::string& address, I_tcpModule* engine) override {
    return new SharingUpdate(address, engine, update_port_);
  }

 private:
  uint16_t update_port_;
};

// Port 0 lets the system pick one; returns -1 when bind, listen or connect fails.
int loopback_socket(uint16_t port, bool listening) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (listening) {
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) return -1;
  } else if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return -1;
  }
  return s;
}

// Reads back the port a socket is bound to, for example after binding to port 0.
uint16_t port_of(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port that was free a moment ago.
uint16_t free_port() {
  const int s = loopback_socket(0, true);
  const uint16_t p = port_of(s);
  ::close(s);
  return p;
}

// Polls with a zero timeout, so it never waits.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(CommandParserEngine, UpdateConnectionsShareTheEngineWithControlConnections) {
  FakeRegistry registry;
  const int update_server = loopback_socket(0, true);
  ASSERT_GE(update_server, 0);
  const uint16_t control_port = free_port();
  SharingParser parser(&registry, control_port, port_of(update_server));
  ASSERT_TRUE(parser.init());
  auto* update = static_cast<SharingUpdate*>(parser.auto_update());

  // One 10-second deadline covers every wait; run_until steps the parser until the condition holds
  // or time runs out, then reports the condition.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto run_until = [&](auto&& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) parser.step();
    return done();
  };

  // The first steps send the update connection to the test's listening socket.
  ASSERT_TRUE(run_until([&] { return readable(update_server); }));
  const int peer = accept(update_server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(run_until([&] { return update->conn != 0 && readable(peer); }));
  char buf[4096];
  // The "ping" sent on connect.
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);

  // A control connection is answered while the update connection is open and talking.
  const int client = loopback_socket(control_port, false);
  ASSERT_GE(client, 0);
  const std::string req = "GET /?cmd=query_version HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(client, req.data(), req.size(), 0), ssize_t(req.size()));
  // Both directions carry data at once: the control request goes to the parser and "pong" to the
  // update object.
  ASSERT_EQ(send(peer, "pong", 4, 0), 4);
  ASSERT_TRUE(run_until([&] { return readable(client); }));
  const ssize_t n = recv(client, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)).rfind("HTTP/1.1 200 OK\r\nServer: privateServer\r\n", 0), 0u);
  EXPECT_TRUE(run_until([&] { return update->received == "pong"; }));
  // Only the control connection counts; the update connection is not the parser's.
  EXPECT_EQ(parser.connection_count(), 1u);

  ::close(peer);
  // Closing the server side reaches the update object as a break.
  EXPECT_TRUE(run_until([&] { return update->events.size() == 2; }));
  EXPECT_EQ(update->events, (std::vector<std::string>{"connect", "break"}));
  // The control connection is the parser's own: its close is not forwarded.
  ::close(client);
  // The count drops to 0 while the update object's event list stays at two.
  EXPECT_TRUE(run_until([&] { return parser.connection_count() == 0; }));
  EXPECT_EQ(update->events.size(), 2u);
  ::close(update_server);
}

}  // namespace
}  // namespace livepeer
