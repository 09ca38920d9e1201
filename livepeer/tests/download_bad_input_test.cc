// Bad answers from a stream's HTTP server, seen by the whole download module: the real module,
// its real HTTP source and storage, over an engine that opens nothing and a clock the test moves.
// Each answer must end in a logged drop of the range or the task and then the retry that belongs
// to it, and the sink must get meta.dat and the segment exactly once, byte for byte.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn_ctx.h"
#include "module/download_module.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/fake_parts.h"
#include "platform/log.h"
#include "segment_maker.h"
#include "module/storage.h"

namespace livepeer {
namespace {

using fakes::FakeClock;
using fakes::FakeNat;
using fakes::FakeSink;
using testing::header_length_of;
using testing::make_segment_of;

constexpr int64_t kStart = 100;  // the segment's start frame; its name is 0000000000000064.dat
constexpr char kName[] = "0000000000000064.dat";

std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A 206 whose headers claim [first, last] of a file of `total` bytes and whose body is `body`.
std::string partial(int64_t first, int64_t last, int64_t total, const std::string& body) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(last) + "/" + std::to_string(total) + "\r\nContent-Length: " +
         std::to_string(last - first + 1) + "\r\n\r\n" + body;
}

std::string range_header(const std::string& request) {
  const size_t at = request.find("\r\nRange: ");
  if (at == std::string::npos) return "";
  return request.substr(at + 9, request.find("\r\n", at + 2) - at - 9);
}

class LogCapture {
 public:
  LogCapture() {
    platform::set_log_sink([this](platform::LogChannel, std::string_view text) {
      lines.emplace_back(text);
    });
  }
  ~LogCapture() { platform::set_log_sink({}); }
  bool mentions(const std::string& what) const {
    for (const std::string& l : lines)
      if (l.find(what) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// A module with its real source and storage that knows one segment, over an engine of fakes.
class Rig {
 public:
  Rig() : clock(10000, 1700000000) {
    download_env e;
    e.random = [] { return 0u; };
    e.adapter_mac = [](uint32_t) { return std::array<uint8_t, 8>{}; };
    e.port_taken = [](uint16_t) { return false; };
    e.public_is_local = &public_is_local;
    e.make_nat_module = [this](I_nat_handler*) {
      nat = new FakeNat;
      return nat;
    };
    create_params p;
    p.program_id = "prog";
    p.stream_id = "s800";
    p.time_server = "127.0.0.1:8765";
    p.http_source = "127.0.0.1:8080";
    m = std::make_unique<C_download_module>(p, e);
    m->start(&sink);
    m->on_parameters("[download_info]\nfirst_http_check_time=0\n"
                     "[source_info]\ndownload_use_time=60000\n");
    const std::string text = "your_ip=10.1.2.3\nserver_time=1699999990\npath=/live/s800/seg.dat\n"
                             "count=1\ncreate_time=1699999000&start_frame=100\n";
    m->on_time_answer(text.data(), uint32_t(text.size()), false);
  }
  void tick(uint32_t ms) {
    clock.advance(ms);
    m->step();
    // Told apart while their contexts live: the time server and tracker connect too.
    for (; scanned_ < nat->connects.size(); ++scanned_)
      if (as_ctx(nat->connects[scanned_].ctx)->conn_type == kConnHttpSource)
        calls_.push_back(nat->connects[scanned_]);
  }
  // Connects the source asked for and the test has not completed yet.
  size_t waiting() const { return calls_.size() - completed_; }
  // Steps in 10 ms ticks until the source asks for a connection, at most `limit` ms; completes
  // it with a fresh socket; the connection, or 0 when none came or none was kept.
  conn_t next_connection(uint32_t limit = 2000) {
    for (uint32_t t = 0; waiting() == 0 && t < limit; t += 10) tick(10);
    if (waiting() == 0) return 0;
    const FakeNat::connect_call call = calls_[completed_++];
    const size_t before = nat->attached.size();
    m->i_onConnect(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), call.id, call.ctx);
    if (nat->attached.size() == before) return 0;
    return nat->attached.back();
  }
  std::string request(conn_t c) { return nat->sent[c]; }
  void feed(conn_t c, const std::string& bytes) {
    m->i_onData(c, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                nat->contexts.at(c));
  }
  void brk(conn_t c) { m->i_onBreak(c, nat->contexts.at(c)); }
  bool closed(conn_t c) const { return !nat->open.count(c); }
  // Ticks (bounded) until the sink holds `count` feeds.
  void until_fed(size_t count) {
    for (int i = 0; i < 100 && sink.data.size() < count; ++i) tick(20);
  }

  FakeClock clock;
  FakeSink sink;
  bool public_is_local = false;
  FakeNat* nat = nullptr;
  std::unique_ptr<C_download_module> m;

 private:
  std::vector<FakeNat::connect_call> calls_;
  size_t scanned_ = 0, completed_ = 0;
};

// What the module and its source must make of an answer.
enum class outcome {
  task_fails,   // the source ends the task; the module asks again after its pause
  range_fails,  // the source drops the range and asks for it again at once; the task goes on
  taken,        // a usable answer: the file arrives exactly
};

TEST(DownloadBadInput, EndsInADropAndTheRetryNeverInTheSink) {
  const std::string meta = make_segment_of(0, {40});
  const std::string file = make_segment_of(kStart, {88, 188, 288, 388});
  const int64_t h = int64_t(header_length_of(file));
  const int64_t total = int64_t(file.size());
  const int64_t at = h + 300;  // block 2, where the second range starts
  const std::string rest = file.substr(size_t(at));
  struct row {
    const char* name;
    bool ranged;  // the answer goes to a Range request for [at, total)
    std::string reply;
    outcome expect;
  };
  const std::vector<row> rows = {
      {"status line without a code", false, "HTTP/1.1 OK\r\nContent-Length: 3\r\n\r\nabc",
       outcome::task_fails},
      {"header past 10 KiB without its end", false,
       "HTTP/1.1 200 OK\r\nX: " + std::string(11000, 'a'), outcome::task_fails},
      {"Content-Length 0", false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       outcome::range_fails},
      {"negative Content-Length", false, "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n" + file,
       outcome::range_fails},
      {"Content-Length over 64 MiB", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n" + file, outcome::range_fails},
      {"bytes after the Content-Length", false, answer(200, file) + "trailing", outcome::taken},
      {"200 to a Range request", true, answer(200, file), outcome::range_fails},
      {"body longer than its range", true, partial(at, total, total + 1, rest + "x"),
       outcome::range_fails},
      {"bytes after the range's end", true, partial(at, total - 1, total, rest) + "trailing",
       outcome::taken},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    Rig rig;
    const conn_t mc = rig.next_connection();
    ASSERT_NE(mc, 0u);
    ASSERT_NE(rig.request(mc).find("/live/s800/meta.dat "), std::string::npos);
    rig.feed(mc, answer(200, meta));
    ASSERT_EQ(rig.sink.data, std::vector<std::string>{meta});

    conn_t c = rig.next_connection();
    ASSERT_NE(c, 0u);
    ASSERT_NE(rig.request(c).find(kName), std::string::npos);
    std::string asked = "";
    if (r.ranged) {
      // Header and blocks 0-1 whole, block 2 cut: the rest is asked for again as a range.
      const std::string head = answer(200, file);
      rig.feed(c, head.substr(0, head.size() - file.size() + size_t(at) + 50));
      rig.brk(c);
      c = rig.next_connection();
      ASSERT_NE(c, 0u);
      asked = "bytes=" + std::to_string(at) + "-" + std::to_string(total - 1);
      ASSERT_EQ(range_header(rig.request(c)), asked);
    }
    ASSERT_EQ(range_header(rig.request(c)), asked);
    log.lines.clear();
    rig.feed(c, r.reply);
    const uint32_t answered = rig.clock.now();

    if (r.expect == outcome::taken) {
      rig.until_fed(2);
      EXPECT_FALSE(log.mentions(kName));
    } else {
      EXPECT_TRUE(rig.closed(c));
      EXPECT_TRUE(log.mentions(kName)) << "the drop is logged";
      EXPECT_EQ(rig.sink.data.size(), 1u);
      if (r.expect == outcome::task_fails) {
        EXPECT_TRUE(rig.m->http_jobs().empty()) << "the task ended";
        for (int i = 0; i < 95; ++i) rig.tick(10);
        EXPECT_EQ(rig.waiting(), 0u) << "asked again within the pause";
      } else {
        EXPECT_EQ(rig.m->http_jobs().size(), 1u) << "the task goes on";
      }
      c = rig.next_connection(1000);
      ASSERT_NE(c, 0u) << "asked again";
      const uint32_t pause = rig.clock.now() - answered;
      if (r.expect == outcome::task_fails)
        EXPECT_GE(pause, 1000u);
      else
        EXPECT_LE(pause, 100u);
      // A new task starts from the whole file; a dropped range is asked for as it was.
      EXPECT_EQ(range_header(rig.request(c)), r.expect == outcome::task_fails ? "" : asked);
      rig.feed(c, r.expect == outcome::task_fails || !r.ranged
                      ? answer(200, file)
                      : partial(at, total - 1, total, rest));
      rig.until_fed(2);
    }
    EXPECT_EQ(rig.sink.data, (std::vector<std::string>{meta, file}));
    EXPECT_EQ(rig.m->counters().get(counter_names::kHttpDownFiles), 1);
    EXPECT_EQ(rig.m->counters().get(counter_names::kHttpDownSize), total);
    EXPECT_TRUE(rig.m->http_jobs().empty());
    // Nothing more is handed over later.
    for (int i = 0; i < 50; ++i) rig.tick(20);
    EXPECT_EQ(rig.sink.data.size(), 2u);
  }
}

}  // namespace
}  // namespace livepeer
