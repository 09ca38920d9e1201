// The HTTP source against a scripted engine: what it asks for, when it adds connections, how it
// splits, rotates servers, salvages broken ranges and delivers; time and name lookup are fakes.
#include "module/download_source.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/down_file_parser.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "segment_maker.h"

namespace livepeer {
namespace {

using testing::make_segment_of;

// The addresses ascend, kIp1 < kIp2 < kIp3, which ServerRotationAndPenalties relies on when it
// expects servers() sorted.
constexpr uint32_t kIp1 = 0x7f000001, kIp2 = 0x7f000002, kIp3 = 0x7f000003;

// The source's engine: records what the source asks for and owns the sockets it attaches. A
// connect stays pending, not open, until the source closes its id.
class ScriptEngine : public fakes::FakeNat {
 public:
  // Zero from the base means no connect was started, so nothing moves; otherwise the id leaves
  // open and waits in pending, which ConnectionGrowth reads to check that at most one connect
  // waits at a time.
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t local_ip, uint16_t local_port, void* ctx,
                    uint32_t timeout) override {
    const conn_t c = FakeNat::connect_to(ip, port, local_ip, local_port, ctx, timeout);
    if (c) {
      open.erase(c);
      pending.insert(c);
    }
    return c;
  }
  // A pending id the source gives up drops out of pending here before the base handles the close
  // like any other id.
  void close(conn_t c) override {
    pending.erase(c);
    FakeNat::close(c);
  }

  // True once the source has closed c at any time; the order and any repeats in closes do not
  // matter.
  bool closed(conn_t c) const { return std::find(closes.begin(), closes.end(), c) != closes.end(); }

  // Ids of connects the source started and has not closed.
  std::set<conn_t> pending;
};

// Counts what the source hands its handler: data pieces are appended in order, and each call with
// null data counts in ends, which comes both when a task completes and on some failures (see
// BadAnswers).
class Recorder : public I_source_data_handler {
 public:
  void on_source_data(source_task* t, const uint8_t* data, uint32_t length) override {
    if (data) {
      received.append(reinterpret_cast<const char*>(data), length);
      ++pieces;
    } else {
      ++ends;
    }
    // The hook runs after the counts are taken, so a test that cancels the task from it still sees
    // the piece that triggered the cancel.
    if (hook) hook(t, data, length);
  }
  void on_source_size(source_task*, int64_t s) override { size = s; }

  std::string received;
  int pieces = 0, ends = 0;
  // Stays -1 until on_source_size is called, so a test can tell whether the size was reported yet.
  int64_t size = -1;
  std::function<void(source_task*, const uint8_t*, uint32_t)> hook;
};

// Hands the source a fresh parser on each request and counts makes and releases, so tests can
// check that a task's parser is released once even when it is cancelled twice.
class Parsers : public I_file_format_parser {
 public:
  I_download_file_parser* create_parser() override {
    ++made;
    return new C_down_file_parser("");
  }
  void release_parser(I_download_file_parser* p) override {
    // Only non-null releases count, so released matches the parsers actually handed back.
    if (p) ++released;
    delete p;
  }
  int made = 0, released = 0;
};

// Builds a complete reply: status line, Content-Length of the body, any extra header lines (each
// must end in CRLF), a blank line and the body. For example answer(200, "no") gives "HTTP/1.1 200
// X\r\nContent-Length: 2\r\n\r\nno".
std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Builds a 206 reply for bytes first..last inclusive: the Content-Range total is the whole file's
// size and the body is last - first + 1 bytes, so partial(f, 10, 19) carries Content-Length 10 and
// bytes 10 to 19 of f.
std::string partial(const std::string& file, int64_t first, int64_t last) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(last) + "/" + std::to_string(file.size()) + "\r\nContent-Length: " +
         std::to_string(last - first + 1) + "\r\n\r\n" +
         file.substr(size_t(first), size_t(last - first + 1));
}

// A source over the scripted engine, with its clock, lookup, handler and parser maker.
class Rig {
 public:
  // The tick starts at 10000; the resolver installed below is seen only by the source built in
  // this constructor.
  explicit Rig(std::vector<uint32_t> ips = {kIp1}, std::string raw = "127.0.0.1:8080/live",
               std::string text = "")
      : clock(10000) {
    // Name lookup happens while the source is being built, which is why looked_up can be checked
    // right after construction; the answer is always ips in the order given.
    set_source_resolver([this, ips](const std::string& host) {
      looked_up = host;
      return ips;
    });
    source_params p;
    p.path = "prog/stream/";
    p.port = 8080;
    p.raw_http_source = raw;
    p.tcp = &engine;
    p.handler = &sink;
    p.parsers = &parsers;
    p.parameter_text = text;
    source = std::make_unique<C_download_source>(p);
    // Cleared once the source is built, so the lambda, which captures this Rig, is not left
    // installed for later sources.
    set_source_resolver({});
  }

  // Runs the source's step after moving the clock on.
  void step(uint32_t ms = C_download_source::kStepInterval) {
    // The clock moves before step(), so the source sees the new time on this very step.
    clock.advance(ms);
    source->step();
  }
  size_t connects() const { return engine.connects.size(); }
  // Completes connect number k with a fresh socket; the connection the source attached.
  conn_t connect(size_t k) {
    // A real descriptor stands in for the completed socket. If the source does not attach it,
    // contexts keeps its size and 0 is returned; otherwise the connection is found by the context
    // the connect was started with.
    const auto& call = engine.connects.at(k);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const size_t before = engine.contexts.size();
    source->i_onConnect(s, call.id, call.ctx);
    if (engine.contexts.size() == before) return 0;
    conn_t c = 0;
    // Matches by context rather than taking the newest entry; if several entries match, the last
    // in map order wins.
    for (const auto& [id, ctx] : engine.contexts)
      if (ctx == call.ctx) c = id;
    return c;
  }
  void fail_connect(size_t k) {
    const auto& call = engine.connects.at(k);
    // A socket of -1 reports the connect as failed.
    source->i_onConnect(-1, call.id, call.ctx);
  }
  // Steps until a new connect appears (at most `limit` ms), completes it and answers its
  // connection.
  conn_t next_connection(uint32_t limit = 5000) {
    const size_t before = connects();
    // t counts 50 per step whatever the step length, so the default limit allows 100 steps.
    for (uint32_t t = 0; connects() == before && t < limit; t += 50) step();
    if (connects() == before) return 0;
    // The new connect is the first one past the old count, so its index is before.
    return connect(before);
  }
  bool feed(conn_t c, const std::string& bytes) {
    // Returns what i_onData returns; contexts.at throws if c was never attached.
    return source->i_onData(c, reinterpret_cast<const uint8_t*>(bytes.data()),
                            uint32_t(bytes.size()), engine.contexts.at(c));
  }
  void brk(conn_t c) { source->i_onBreak(c, engine.contexts.at(c)); }
  std::string range_of(conn_t c) {
    const std::string& r = engine.sent[c];
    const size_t at = r.find("\r\nRange: ");
    // A request without a Range header asks for the whole file, and "" is returned for it.
    if (at == std::string::npos) return "";
    // 9 is the length of "\r\nRange: ", and searching from at + 2 skips that leading CRLF, so
    // "\r\nRange: bytes=0-99\r\n" yields "bytes=0-99".
    return r.substr(at + 9, r.find("\r\n", at + 2) - at - 9);
  }

  // Declared before source, so the fake clock is installed before the source is built and removed
  // only after it is destroyed.
  fakes::FakeClock clock;
  ScriptEngine engine;
  Recorder sink;
  Parsers parsers;
  std::string looked_up;
  std::unique_ptr<C_download_source> source;
};

TEST(DownloadSource, FirstRequestAndNames) {
  Rig rig;
  EXPECT_EQ(rig.looked_up, "127.0.0.1");
  // A task id of -1 asks for meta.dat; the second argument is the task's time limit in ms, where
  // -1 means none (see TimeOuts).
  source_task* t = rig.source->create_task(-1, 40000);
  ASSERT_NE(t, nullptr);
  rig.step();
  ASSERT_EQ(rig.connects(), 1u);
  EXPECT_EQ(rig.engine.connects[0].ip, kIp1);
  EXPECT_EQ(rig.engine.connects[0].port, 8080);
  // Each connect is started with a 2000 ms timeout.
  EXPECT_EQ(rig.engine.connects[0].timeout, 2000u);
  const conn_t c = rig.connect(0);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(rig.engine.sent[c],
            "GET /live/prog/stream/meta.dat HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Accept-Encoding: gzip, deflate\r\n"
            "Accept-Language: zh-cn\r\n"
            "Cache-Control: no-cache\r\n"
            "Connection: Close\r\n"
            "Content-Length: 0\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "Pragma: no-cache\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.2; .NET CLR 1.1.4322; "
            ".NET CLR 2.0.50727; .NET CLR 3.0.4506.2152; .NET CLR 3.5.30729)\r\n"
            "\r\n");
  // Names are the id as 16 uppercase hex digits: 255 gives 00000000000000FF, and -2, as 64-bit
  // two's complement, gives FFFFFFFFFFFFFFFE.
  EXPECT_EQ(rig.source->url_of(255), "http://127.0.0.1:8080/live/prog/stream/00000000000000FF.dat");
  EXPECT_EQ(rig.source->url_of(-2), "http://127.0.0.1:8080/live/prog/stream/FFFFFFFFFFFFFFFE.dat");
}

TEST(DownloadSource, HostPartAndOneScheme) {
  struct row {
    const char* raw;
    const char* host;
    const char* meta_url;
  };
  for (const row& r : std::vector<row>{
           {"src.example:81/x", "src.example", "http://src.example:81/x/prog/stream/meta.dat"},
           {"http://src.example/x", "src.example", "http://src.example/x/prog/stream/meta.dat"},
           {"src.example", "src.example", "http://src.example/prog/stream/meta.dat"},
           {"http://10.0.0.1:80", "10.0.0.1", "http://10.0.0.1:80/prog/stream/meta.dat"},
       }) {
    Rig rig({kIp1}, r.raw);
    EXPECT_EQ(rig.looked_up, r.host) << r.raw;
    EXPECT_EQ(rig.source->url_of(-1), r.meta_url) << r.raw;
  }
}

TEST(DownloadSource, OneConnectionWholeFile) {
  Rig rig;
  const std::string file = make_segment_of(77, {300, 200, 100});
  source_task* t = rig.source->create_task(77, 40000);
  rig.step();
  const conn_t c = rig.connect(0);
  // The first request of a data task asks for the whole file, without a Range.
  EXPECT_EQ(rig.range_of(c), "");
  // Pieces of any size; the header arrives split.
  const std::string reply = answer(200, file);
  // Three feeds of 70, 100 and the rest: the size is not reported after the first 70 bytes, but is
  // by 170, and then equals the body length.
  ASSERT_TRUE(rig.feed(c, reply.substr(0, 70)));
  EXPECT_EQ(rig.sink.size, -1);
  ASSERT_TRUE(rig.feed(c, reply.substr(70, 100)));
  EXPECT_EQ(rig.sink.size, int64_t(file.size()));
  ASSERT_TRUE(rig.feed(c, reply.substr(170)));
  EXPECT_EQ(rig.sink.received, file);
  EXPECT_EQ(rig.sink.ends, 1);
  // Completion closes the connection and makes exactly one end call.
  EXPECT_TRUE(rig.engine.closed(c));
  // Finished: no more connections, until the owner cancels it.
  for (int i = 0; i < 100; ++i) rig.step();
  EXPECT_EQ(rig.connects(), 1u);
  // released counts one after both cancels, so the repeated cancel releases nothing more.
  rig.source->cancel_task(t);
  rig.source->cancel_task(t);  // unknown by now: ignored
  EXPECT_EQ(rig.parsers.released, 1);
}

TEST(DownloadSource, MoreConnectionsOnlyWhileTheFileIsLate) {
  // 200 blocks of 1000 bytes: in time from a rate of about 20.2 KB/s (2 x total / 20).
  const std::string file = make_segment_of(5, std::vector<uint32_t>(200, 988));
  struct row {
    uint32_t bytes_per_step;  // fed to the first connection every 50 ms
    bool more;
  };
  // At 1500 bytes a step the file keeps pace and no second connect comes within 5 s; at 500 or 0
  // bytes it falls behind and the second connect comes between 2000 and 2100 ms after creation.
  for (const row& r : std::vector<row>{{1500, false}, {500, true}, {0, true}}) {
    Rig rig;
    rig.source->create_task(5, -1);
    rig.step();
    // Time of task creation, taking the first step as 50 ms.
    const uint32_t created = rig.clock.now() - 50;
    const conn_t c = rig.connect(0);
    const std::string reply = answer(200, file);
    // The first feed ends 1700 body bytes past the end of the HTTP head.
    size_t at = reply.find("\r\n\r\n") + 4 + 1700;
    ASSERT_TRUE(rig.feed(c, reply.substr(0, at)));
    uint32_t second = 0;
    // Stops 5 s after creation or at the first extra connect, whose time since creation is kept in
    // second.
    while (rig.clock.now() - created < 5000 && !second) {
      rig.feed(c, reply.substr(at, r.bytes_per_step));
      at += r.bytes_per_step;
      rig.step();
      if (rig.connects() > 1) second = rig.clock.now() - created;
    }
    if (r.more) {
      EXPECT_GE(second, 2000u) << r.bytes_per_step;
      EXPECT_LT(second, 2100u) << r.bytes_per_step;
    } else {
      EXPECT_EQ(second, 0u) << r.bytes_per_step;
    }
  }
}

TEST(DownloadSource, ConnectionGrowth) {
  const std::string file = make_segment_of(5, std::vector<uint32_t>(40, 988));
  const int64_t h = int64_t(testing::header_length_of(file));
  // The parameter text sets add_connection_interval to 1000 ms, which the spacing check below
  // relies on.
  Rig rig({kIp1}, "127.0.0.1:8080/live", "[source_info]\nadd_connection_interval=1000\n");
  rig.source->create_task(5, -1);
  rig.step();
  const conn_t first = rig.connect(0);
  ASSERT_TRUE(rig.feed(first, answer(200, file).substr(0, 60 + size_t(h) + 1000)));
  // Nothing else arrives: every connection runs at rate 0, so the file is always late.
  std::vector<uint32_t> connect_ticks;
  std::set<std::string> ranges;
  size_t done = 1;
  for (int i = 0; i < 400; ++i) {
    rig.step();
    // Checked on every step: the engine never holds more than one pending connect.
    EXPECT_LE(rig.engine.pending.size(), 1u);  // one connect at a time
    if (rig.connects() > done) {
      connect_ticks.push_back(rig.clock.now());
      // The connect stays pending for a while: nothing new meanwhile.
      for (int k = 0; k < 5; ++k) rig.step();
      EXPECT_EQ(rig.connects(), done + 1);
      const conn_t c = rig.connect(done++);
      ASSERT_NE(c, 0u);
      const std::string range = rig.range_of(c);
      EXPECT_FALSE(range.empty());
      // Each new connection gets its own Range; insert returns false on a repeat.
      EXPECT_TRUE(ranges.insert(range).second) << range;
    }
  }
  EXPECT_EQ(rig.engine.open.size(), 5u);  // max_connections
  ASSERT_EQ(connect_ticks.size(), 4u);
  // Each further connect comes at least 1000 ms after the one before.
  for (size_t i = 1; i < connect_ticks.size(); ++i)
    EXPECT_GE(connect_ticks[i] - connect_ticks[i - 1], 1000u);
  // Every range starts at a block boundary of index 2 or more.
  for (const std::string& r : ranges) {
    // substr(6) skips "bytes=" and stoll stops at the dash, giving the range's first byte.
    const int64_t first = std::stoll(r.substr(6));
    // Blocks take 1000 bytes here, so a boundary is h plus a multiple of 1000, and index 2 or more
    // means a first byte of at least h + 2000.
    EXPECT_EQ((first - h) % 1000, 0) << r;
    EXPECT_GE((first - h) / 1000, 2) << r;
  }
}

TEST(DownloadSource, SplitAtIndexOneIsRefused) {
  // Block 0 holds more than half the data: the second half starts in it, so the split would
  // begin at block 1.
  const std::string file = make_segment_of(5, {9988, 88, 88});
  Rig rig;
  rig.source->create_task(5, -1);
  rig.step();
  const conn_t first = rig.connect(0);
  const int64_t h = int64_t(testing::header_length_of(file));
  // Only the HTTP head and the file's header arrive, so no block has come in yet.
  ASSERT_TRUE(rig.feed(first, answer(200, file).substr(0, 60 + size_t(h))));
  for (int i = 0; i < 45 && rig.connects() < 2; ++i) rig.step();
  ASSERT_EQ(rig.connects(), 2u);
  // Completed by hand: the attached connection is the last, highest, id in contexts, and the
  // source closes it at once.
  const auto& call = rig.engine.connects[1];
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rig.source->i_onConnect(s, call.id, call.ctx);
  ASSERT_EQ(rig.engine.contexts.size(), 2u);
  const conn_t second = std::prev(rig.engine.contexts.end())->first;
  // Refused: closed without any request sent, while the first connection stays open.
  EXPECT_TRUE(rig.engine.closed(second));
  EXPECT_EQ(rig.engine.sent.count(second), 0u);
  EXPECT_TRUE(rig.engine.open.count(first));
}

TEST(DownloadSource, SplitAtAnIndexInUseIsRefused) {
  // The first split gives [block 3, end) to the second connection; the first connection keeps a
  // long block 2, so splitting it again would start at block 3 once more.
  const std::string file = make_segment_of(5, {88, 88, 5988, 88, 88});
  const int64_t h = int64_t(testing::header_length_of(file));
  Rig rig;
  rig.source->create_task(5, -1);
  rig.step();
  const conn_t first = rig.connect(0);
  // Block 0 arrives whole before the split.
  ASSERT_TRUE(rig.feed(first, answer(200, file).substr(0, 60 + size_t(h) + 100)));
  const conn_t second = rig.next_connection();
  ASSERT_NE(second, 0u);
  // Blocks start at h, h+100, h+200, h+6200 and h+6300 and the file ends at h+6399, so the second
  // connection takes blocks 3 and 4.
  EXPECT_EQ(rig.range_of(second),
            "bytes=" + std::to_string(h + 6200) + "-" + std::to_string(h + 6399));
  const conn_t third = rig.next_connection();
  ASSERT_NE(third, 0u);
  EXPECT_TRUE(rig.engine.closed(third));
  EXPECT_EQ(rig.engine.sent.count(third), 0u);
}

TEST(DownloadSource, ServerRotationAndPenalties) {
  Rig rig({kIp3, kIp1, kIp2});
  // servers() is sorted ascending whatever order the lookup returned.
  EXPECT_EQ(rig.source->servers(), (std::vector<uint32_t>{kIp1, kIp2, kIp3}));
  rig.source->create_task(-1, -1);
  // Steps once and expects exactly one new connect, answers it with the given status and returns
  // its ip, or 0 if a single new connect was not started.
  auto answer_next = [&](int status) -> uint32_t {
    const size_t k = rig.connects();
    rig.step();
    if (rig.connects() != k + 1) return 0;
    const uint32_t ip = rig.engine.connects[k].ip;
    const conn_t c = rig.connect(k);
    rig.feed(c, answer(status, "no"));
    return ip;
  };
  EXPECT_EQ(answer_next(500), kIp1);  // penalised
  EXPECT_EQ(rig.sink.ends, 1);        // nothing else runs: the task is told
  EXPECT_EQ(answer_next(404), kIp2);  // not penalised
  EXPECT_EQ(answer_next(503), kIp3);  // penalised
  EXPECT_EQ(answer_next(500), kIp2);  // 1 and 3 are penalised; 2 was not
  // All three penalised: with nothing running, the oldest error is taken.
  EXPECT_EQ(answer_next(500), kIp1);
  // Moves the clock past every penalty.
  rig.clock.advance(10001);
  EXPECT_EQ(answer_next(100), kIp2);  // 1xx fails too; every penalty is over by now
  // A failed connect penalises as well: 3 is passed over below.
  rig.step();
  // The rotation reaches 3 next, and that connect is then failed.
  ASSERT_EQ(rig.engine.connects.back().ip, kIp3);
  rig.fail_connect(rig.connects() - 1);
  EXPECT_EQ(answer_next(500), kIp1);
  EXPECT_EQ(answer_next(500), kIp2);  // all penalised again: 2's error is the oldest
}

TEST(DownloadSource, SingleAddressIsAlwaysUsed) {
  Rig rig({kIp2});
  rig.source->create_task(-1, -1);
  for (int i = 0; i < 5; ++i) {
    rig.step();
    ASSERT_EQ(rig.connects(), size_t(i + 1));
    EXPECT_EQ(rig.engine.connects.back().ip, kIp2);
    // Odd rounds fail the connect and even rounds answer 500; either penalises the only server,
    // yet each step still starts a connect to it.
    if (i % 2)
      rig.fail_connect(size_t(i));
    else
      rig.feed(rig.connect(size_t(i)), answer(500, ""));
  }
}

// Salvage: the first connection breaks; what it keeps and what is asked for next.
TEST(DownloadSource, BrokenRangesKeepCompleteBlocks) {
  const std::string file = make_segment_of(5, {88, 188, 288, 388});  // blocks of 100..400
  const int64_t h = int64_t(testing::header_length_of(file));
  const int64_t total = int64_t(file.size());
  struct row {
    const char* name;
    int64_t received;    // file bytes before the break
    std::string range;   // of the next request
  };
  // Blocks span h..h+100, h+100..h+300, h+300..h+600 and h+600..h+1000, so keeping blocks 0 and 1
  // leaves the rest from h+300.
  const std::string rest = "bytes=" + std::to_string(h + 300) + "-" + std::to_string(total - 1);
  // Once the header is in, even a full retry names a range, from 0 to the last byte.
  const std::string whole = "bytes=0-" + std::to_string(total - 1);
  for (const row& r : std::vector<row>{
           {"inside block 2", h + 450, rest},
           {"at the end of block 1", h + 300, rest},
           {"inside block 1", h + 150, whole},  // the rest would start at block 1
           {"after the header", h + 20, whole},
           {"inside the header", h - 10, ""},   // no header: the first request again
       }) {
    Rig rig;
    rig.source->create_task(5, -1);
    rig.step();
    const conn_t first = rig.connect(0);
    const std::string reply = answer(200, file);
    // Length of the HTTP head, so r.received counts file bytes only.
    const size_t head = reply.size() - file.size();
    rig.feed(first, reply.substr(0, head + size_t(r.received)));
    rig.brk(first);
    EXPECT_TRUE(rig.engine.closed(first)) << r.name;
    const conn_t next = rig.next_connection();
    ASSERT_NE(next, 0u) << r.name;
    EXPECT_EQ(rig.range_of(next), r.range) << r.name;
    // An empty range means a request without Range, answered with the full reply; otherwise the
    // matching 206 is sent.
    if (r.range.empty()) {
      rig.feed(next, reply);
    } else {
      const int64_t from = std::stoll(r.range.substr(6));
      rig.feed(next, partial(file, from, total - 1));
    }
    // Salvaged blocks and the new range join into exactly the file, with one end call.
    EXPECT_EQ(rig.sink.received, file) << r.name;
    EXPECT_EQ(rig.sink.ends, 1) << r.name;
  }
}

TEST(DownloadSource, LoneSlowConnectionIsCut) {
  // 99988 payload bytes make a single block, so nothing can be split off.
  const std::string file = make_segment_of(5, {99988});  // one block: cannot be split
  Rig rig;
  rig.source->create_task(5, -1);
  rig.step();
  const conn_t first = rig.connect(0);
  // 300 bytes of the reply and then nothing, so the connection stays slow.
  rig.feed(first, answer(200, file).substr(0, 300));
  const uint32_t connected = rig.clock.now();
  // Extra connections come and are closed at once: the single block cannot be split.
  uint32_t cut = 0;
  for (size_t seen = 1, i = 0; i < 100 && !cut; ++i) {
    rig.step();
    while (rig.connects() > seen) EXPECT_TRUE(rig.engine.closed(rig.connect(seen++)));
    if (rig.engine.closed(first)) cut = rig.clock.now();
  }
  // The lone slow connection is cut between 3000 and 3100 ms after it was set up.
  EXPECT_GT(cut - connected, 2999u);
  EXPECT_LE(cut - connected, 3100u);
  const conn_t again = rig.next_connection();
  // Its partial block is thrown away: the retry asks for the whole file again, by range.
  EXPECT_EQ(rig.range_of(again), "bytes=0-" + std::to_string(file.size() - 1));
  // Slow again on its new connection, the same range is left to finish: cutting it once more
  // would only throw its partial block away again.
  rig.feed(again, partial(file, 0, int64_t(file.size()) - 1).substr(0, 300));
  // 200 steps, well past the earlier cut time, must pass without the new connection being closed.
  for (size_t seen = rig.connects(), i = 0; i < 200; ++i) {
    rig.step();
    while (rig.connects() > seen) EXPECT_TRUE(rig.engine.closed(rig.connect(seen++)));
  }
  EXPECT_FALSE(rig.engine.closed(again));
}

TEST(DownloadSource, DoneWhileAConnectIsPending) {
  const std::string file = make_segment_of(5, std::vector<uint32_t>(20, 988));
  Rig rig;
  rig.source->create_task(5, -1);
  rig.step();
  const conn_t first = rig.connect(0);
  const std::string reply = answer(200, file);
  // Part of the reply arrives, and within 45 steps a second connect is started.
  rig.feed(first, reply.substr(0, 2000));
  for (int i = 0; i < 45 && rig.connects() < 2; ++i) rig.step();
  ASSERT_EQ(rig.connects(), 2u);
  // Id of that connect, which is never completed.
  const conn_t pending = rig.engine.connects[1].id;
  // The rest arrives on the first connection and finishes the task while that connect is still
  // pending, so the source must close it.
  rig.feed(first, reply.substr(2000));
  EXPECT_EQ(rig.sink.received, file);
  EXPECT_EQ(rig.sink.ends, 1);
  EXPECT_TRUE(rig.engine.closed(pending));
}

TEST(DownloadSource, TimeOuts) {
  {
    Rig rig;
    rig.source->create_task(5, -1);
    // With no time limit, 100 steps of 1000 ms with no connection completed bring no end call.
    for (int i = 0; i < 100; ++i) rig.step(1000);
    EXPECT_EQ(rig.sink.ends, 0);
  }
  Rig rig;
  // With a 1000 ms limit, 19 steps bring no end call and the 20th brings it, closing the open
  // connection.
  rig.source->create_task(5, 1000);
  rig.step();
  const conn_t c = rig.connect(0);
  for (int i = 0; i < 18; ++i) rig.step();
  EXPECT_EQ(rig.sink.ends, 0);
  rig.step();
  EXPECT_EQ(rig.sink.ends, 1);
  EXPECT_TRUE(rig.engine.closed(c));
  // Nothing more is started or reported after the task has timed out.
  for (int i = 0; i < 20; ++i) rig.step();
  EXPECT_EQ(rig.sink.ends, 1);
  EXPECT_EQ(rig.connects(), 1u);
}

TEST(DownloadSource, CancelledInsideTheHandler) {
  const std::string file = make_segment_of(5, {88, 188, 288, 388});
  const int64_t h = int64_t(testing::header_length_of(file));
  Rig rig;
  source_task* t = rig.source->create_task(5, -1);
  // Cancels the task from inside its first delivery.
  rig.sink.hook = [&](source_task* task, const uint8_t*, uint32_t) { rig.source->cancel_task(task); };
  rig.step();
  const conn_t first = rig.connect(0);
  const std::string reply = answer(200, file);
  // Two ranges: the delivery would take two pieces.
  rig.feed(first, reply.substr(0, reply.size() - file.size() + size_t(h) + 350));
  rig.brk(first);
  const conn_t next = rig.next_connection();
  rig.feed(next, partial(file, h + 300, int64_t(file.size()) - 1));
  // The cancel in the hook stops delivery after the first piece, with no end call, and releases
  // the parser once; the later cancel finds nothing to release.
  EXPECT_EQ(rig.sink.pieces, 1);
  EXPECT_EQ(rig.sink.ends, 0);
  EXPECT_EQ(rig.parsers.released, 1);
  rig.source->cancel_task(t);  // gone already
  EXPECT_EQ(rig.parsers.released, 1);
}

// Answers that must fail the range, never reach the handler as data, and be asked for again.
TEST(DownloadSource, BadAnswers) {
  const std::string file = make_segment_of(5, {88, 188, 288, 388});
  // 11000 header bytes with no blank line, so the head never ends.
  const std::string head_too_long = "HTTP/1.1 200 OK\r\nX: " + std::string(11000, 'a');
  struct row {
    const char* name;
    std::string reply;
    int ends;  // failure calls made to the handler
  };
  for (const row& r : std::vector<row>{
           {"no status code", "HTTP/1.1 OK\r\nContent-Length: 3\r\n\r\nabc", 1},
           {"header never ends", head_too_long, 1},
           {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
           {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", 0},
           {"Content-Length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n" + file, 0},
           {"table of another size", answer(200, file + "x"), 0},
       }) {
    Rig rig;
    rig.source->create_task(5, -1);
    rig.step();
    const conn_t c = rig.connect(0);
    // Each bad answer closes its connection and delivers no data; only the first two rows also
    // make a failure call.
    rig.feed(c, r.reply);
    EXPECT_TRUE(rig.engine.closed(c)) << r.name;
    EXPECT_EQ(rig.sink.ends, r.ends) << r.name;
    EXPECT_EQ(rig.sink.pieces, 0) << r.name;
    // Asked for again, and a good answer then completes the task.
    const conn_t again = rig.next_connection();
    ASSERT_NE(again, 0u) << r.name;
    EXPECT_EQ(rig.range_of(again), "") << r.name;
    rig.feed(again, answer(200, file));
    EXPECT_EQ(rig.sink.received, file) << r.name;
  }
}

TEST(DownloadSource, BadAnswersToRangeRequests) {
  const std::string file = make_segment_of(5, {88, 188, 288, 388});
  const int64_t h = int64_t(testing::header_length_of(file));
  const int64_t total = int64_t(file.size());
  // A 206 whose Content-Range and body run one byte past the file's end, the extra byte being x.
  const std::string longer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                             std::to_string(h + 300) + "-" + std::to_string(total) + "/" +
                             std::to_string(total + 1) + "\r\nContent-Length: " +
                             std::to_string(total - h - 299) + "\r\n\r\n" +
                             file.substr(size_t(h) + 300) + "x";
  struct row {
    const char* name;
    std::string reply;
  };
  // Three wrong answers to the range from h+300: a full 200, a body one byte too long, and a range
  // that starts at h+100.
  for (const row& r : std::vector<row>{
           {"200 to a Range request", answer(200, file)},
           {"body longer than the range", longer},
           {"another range", partial(file, h + 100, total - 1)},
       }) {
    Rig rig;
    rig.source->create_task(5, -1);
    rig.step();
    const conn_t first = rig.connect(0);
    const std::string reply = answer(200, file);
    rig.feed(first, reply.substr(0, reply.size() - file.size() + size_t(h) + 350));
    rig.brk(first);
    const conn_t second = rig.next_connection();
    ASSERT_EQ(rig.range_of(second), "bytes=" + std::to_string(h + 300) + "-" + std::to_string(total - 1));
    rig.feed(second, r.reply);
    // Each is rejected quietly: the connection is closed, nothing is delivered and no end call is
    // made.
    EXPECT_TRUE(rig.engine.closed(second)) << r.name;
    EXPECT_EQ(rig.sink.pieces, 0) << r.name;
    EXPECT_EQ(rig.sink.ends, 0) << r.name;
    const conn_t third = rig.next_connection();
    ASSERT_NE(third, 0u) << r.name;
    // The same range is asked for again, and the correct 206 completes the file.
    EXPECT_EQ(rig.range_of(third), rig.range_of(second)) << r.name;
    rig.feed(third, partial(file, h + 300, total - 1));
    EXPECT_EQ(rig.sink.received, file) << r.name;
  }
}

TEST(DownloadSource, UnverifiedRangeIsFetchedAgain) {
  std::string bad = make_segment_of(5, {88, 188, 288, 388});
  const std::string good = bad;
  const int64_t h = int64_t(testing::header_length_of(bad));
  // Flips one bit inside block 2, which starts at h+300, so that block no longer checks out.
  bad[size_t(h) + 300 + 5] ^= 1;  // block 2 announces another length
  Rig rig;
  rig.source->create_task(5, -1);
  rig.step();
  const conn_t first = rig.connect(0);
  rig.feed(first, answer(200, bad));
  // The whole body arrived, yet nothing is delivered and no end call is made.
  EXPECT_EQ(rig.sink.pieces, 0);
  EXPECT_EQ(rig.sink.ends, 0);
  const conn_t again = rig.next_connection();
  // Refetched as a range from 0, since the header is known.
  EXPECT_EQ(rig.range_of(again), "bytes=0-" + std::to_string(good.size() - 1));
  rig.feed(again, partial(good, 0, int64_t(good.size()) - 1));
  EXPECT_EQ(rig.sink.received, good);
}

TEST(DownloadSource, RequestNotSentGoesToFailed) {
  const std::string file = make_segment_of(5, {88});
  Rig rig;
  rig.source->create_task(5, -1);
  // With sends refused, the request cannot go out and the connection is closed on connect.
  rig.engine.refuse_send = true;
  rig.step();
  const conn_t c = rig.connect(0);
  EXPECT_TRUE(rig.engine.closed(c));
  // Sends work again, so the next connection is answered normally and completes the task.
  rig.engine.refuse_send = false;
  const conn_t again = rig.next_connection();
  rig.feed(again, answer(200, file));
  EXPECT_EQ(rig.sink.received, file);
}

}  // namespace
}  // namespace livepeer
