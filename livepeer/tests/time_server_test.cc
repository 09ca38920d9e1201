// The time-server client over a fake engine and a clock the tests move. Connects are completed
// with real loopback sockets, so the client reads real local addresses and ports.
#include "peers/time_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/loopback.h"

namespace livepeer {
namespace {

using fakes::FakeClock;
using fakes::FakeNat;
using fakes::LoopbackPair;

constexpr uint32_t kServerIp = 0x7F000001;
constexpr uint16_t kServerPort = 8765;

// One on_time_answer call as the handler saw it. terminated is true when the byte just past the
// given length is a zero byte.
struct Answer {
  std::string text;
  uint32_t length;
  bool own_port;
  bool terminated;
};

class Handler : public I_time_data_handler {
 public:
  // Reading text[length] relies on the client passing a buffer with at least one byte beyond the
  // length.
  void on_time_answer(const char* text, uint32_t length, bool own_port) override {
    answers.push_back({std::string(text, length), length, own_port, text[length] == '\0'});
  }
  void on_parameters(const char* text) override { parameters.push_back(text); }
  std::vector<Answer> answers;
  std::vector<std::string> parameters;
};

// Builds a full response whose Content-Length matches the body, with any extra header lines just
// before the blank line. For example, http(200, "ab") gives "HTTP/1.1 200 X\r\nContent-Length:
// 2\r\n\r\nab". The reason phrase is never looked at.
std::string http(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// A parameter text. Once it is kept under a checksum, its access_interval of 5000 ms is the
// client's wait between queries.
const char kIni[] = "[time_server]\naccess_interval = 5000\n[/time_server]\n";
// A query answer body, which reaches the handler as on_time_answer text.
const char kQuery[] = "your_ip=10.1.2.3\nserver_time=1\npath=/a/\ncount=0\n";

// A client over a fake engine, with helpers that play the server's side.
struct Client {
  // The clock starts at 50000 ms. The default ids appear in requests as program_id=cctv1 and
  // stream_id=800k, so the first id is the program and the second the stream.
  explicit Client(stream_ids ids = {"cctv1", "800k"}) : clock_(50000) {
    ts_ = std::make_unique<C_time_server>(ids, kServerIp, kServerPort, &nat_, &handler_);
  }

  // One step; true when it started a connect.
  bool step_starts() {
    // A step may do nothing, start a connect or end a request. Only a new entry in nat_.connects
    // counts as a start.
    const size_t before = nat_.connects.size();
    ts_->step();
    return nat_.connects.size() > before;
  }
  // The context pointer given with the latest connect. The client's event methods check it, so
  // events passed with another pointer are not taken as its own.
  void* ctx() const { return nat_.connects.back().ctx; }
  // Completes the last connect with a loopback socket; the attached connection, 0 when none.
  conn_t connect(uint32_t client_ip = 0) {
    // With a client_ip of 0 the local address is left to the loopback helper. The local port is
    // kept in client_port_ so that a test can echo it back in a Port header.
    LoopbackPair pair;
    EXPECT_TRUE(fakes::make_loopback(pair, client_ip));
    client_port_ = pair.client_port;
    // Counting attached connections tells a refused attach, which returns 0, apart from one that
    // worked.
    const size_t before = nat_.attached.size();
    ts_->i_onConnect(pair.take_client(), nat_.connects.back().id, ctx());
    return nat_.attached.size() > before ? nat_.attached.back() : 0;
  }
  bool feed(conn_t c, const std::string& bytes) {
    return ts_->i_onData(c, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                         ctx());
  }
  // A whole exchange that must start now; answers the request text.
  std::string exchange(const std::string& answer) {
    // The connect must start on this very step, so callers first move the clock past any pause.
    EXPECT_TRUE(step_starts());
    const conn_t c = connect();
    // The request bytes go out while the connect completes, so nat_.sent already holds them here.
    const std::string request = nat_.sent[c];
    EXPECT_TRUE(feed(c, answer));
    EXPECT_FALSE(nat_.open.count(c)) << "a complete answer closes its connection";
    return request;
  }
  // A query carries cmd=query, while a parameter request carries cmd=get_parameter.
  static bool is_query(const std::string& request) {
    return request.find("cmd=query") != std::string::npos;
  }

  FakeClock clock_;
  FakeNat nat_;
  Handler handler_;
  std::unique_ptr<C_time_server> ts_;
  uint16_t client_port_ = 0;
};

// Each test gets a fresh client, clock and engine through the Client base.
class TimeServerTest : public ::testing::Test, public Client {};

TEST_F(TimeServerTest, RequestBytesAndStateTexts) {
  // Nothing has happened yet, so the state text is empty.
  EXPECT_STREQ(ts_->state_text(), "");
  ASSERT_TRUE(step_starts());
  EXPECT_EQ(nat_.connects[0].ip, kServerIp);
  EXPECT_EQ(nat_.connects[0].port, kServerPort);
  // Each connect is given 4000 ms to complete.
  EXPECT_EQ(nat_.connects[0].timeout, 4000u);
  EXPECT_FALSE(step_starts()) << "one request at a time";
  const conn_t c = connect();
  ASSERT_NE(c, 0u);
  // The first request asks for the parameters, since none are known yet.
  EXPECT_EQ(nat_.sent[c],
            "GET /find?cmd=get_parameter&stream_id=800k&program_id=cctv1 HTTP/1.1\r\n"
            "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: zh-cn\r\n"
            "Connection: Close\r\nContent-Length: 0\r\nHost: 127.0.0.1:8765\r\n"
            "User-Agent: HTTP-TOOL\r\n\r\n");
  EXPECT_STREQ(ts_->state_text(), "f, time_svr shaking 127.0.0.1:8765 \n");
  EXPECT_EQ(ts_->local_ip(), 0x7F000001u);
  // When the connect completes, its pending handle goes to the engine's close list, while the
  // socket lives on as the attached connection.
  EXPECT_TRUE(std::find(nat_.closes.begin(), nat_.closes.end(), nat_.connects[0].id) !=
              nat_.closes.end())
      << "the pending handle is closed";

  // A parameter answer that carries a checksum makes the very next step send a query without
  // waiting.
  feed(c, http(200, kIni, "param_check_sum: c1\r\n"));
  const std::string query = exchange(http(200, kQuery));
  EXPECT_EQ(query.substr(0, query.find("\r\n")),
            "GET /find?cmd=query&stream_id=800k&program_id=cctv1 HTTP/1.1");

  // A failed connect.
  clock_.advance(5000);
  ASSERT_TRUE(step_starts());
  // A socket of -1 reports a failed connect, which sets the e2 text and ends the request.
  ts_->i_onConnect(-1, nat_.connects.back().id, ctx());
  EXPECT_STREQ(ts_->state_text(), "e2, time_svr 127.0.0.1:8765 connect time out\n");
  EXPECT_FALSE(ts_->in_flight());

  // A refused send.
  clock_.advance(2000);
  nat_.refuse_send = true;
  ASSERT_TRUE(step_starts());
  const conn_t refused = connect();
  EXPECT_STREQ(ts_->state_text(), "e1, time_svr 127.0.0.1:8765 connect breaked\n");
  EXPECT_FALSE(nat_.open.count(refused));
  EXPECT_FALSE(ts_->in_flight());

  // A refused attach: the socket is closed by the client, the same text.
  clock_.advance(2000);
  nat_.refuse_send = false;
  nat_.refuse_attach = true;
  ASSERT_TRUE(step_starts());
  // A refused attach makes connect() return 0 and gives the same e1 text as a refused send.
  EXPECT_EQ(connect(), 0u);
  EXPECT_STREQ(ts_->state_text(), "e1, time_svr 127.0.0.1:8765 connect breaked\n");
  EXPECT_FALSE(ts_->in_flight());
}

class LongIdsTest : public ::testing::Test, public Client {
 protected:
  // Ids of 1000 characters each make the request line too long for the client to build.
  LongIdsTest() : Client({std::string(1000, 'p'), std::string(1000, 's')}) {}
};

TEST_F(LongIdsTest, RequestThatCannotBeBuiltIsARefusedSend) {
  ASSERT_TRUE(step_starts());
  const conn_t c = connect();
  EXPECT_EQ(nat_.sent.count(c), 0u) << "no byte sent";
  EXPECT_FALSE(nat_.open.count(c));
  EXPECT_STREQ(ts_->state_text(), "e1, time_svr 127.0.0.1:8765 connect breaked\n");
  // The build failure counts like any failed attempt: nothing starts until the 2000 ms pause has
  // passed.
  EXPECT_FALSE(step_starts()) << "a refused send is a failed attempt";
  clock_.advance(2000);
  EXPECT_TRUE(step_starts());
}

// What the client does next after a history of events: the kind of the next request and how long
// after the last event it may start.
TEST_F(TimeServerTest, WhenTheNextRequestStarts) {
  // events runs on a fresh client. query says which kind of request comes next. delay is the wait
  // in ms after the events, and 0 means the next step starts the request at once.
  struct Case {
    const char* name;
    std::function<void(Client&)> events;
    bool query;
    uint32_t delay;
  };
  // An empty sum sends the parameter answer without a param_check_sum header.
  const auto params = [](Client& t, const std::string& sum) {
    t.exchange(http(200, kIni, sum.empty() ? "" : "param_check_sum: " + sum + "\r\n"));
  };
  const auto query_ok = [](Client& t) { t.exchange(http(200, kQuery)); };
  const std::vector<Case> cases = {
      {"before any answer", [](Client&) {}, false, 0},
      {"after the first parameter answer", [&](Client& t) { params(t, "c1"); }, true, 0},
      {"after a 200 query answer", [&](Client& t) { params(t, "c1"); query_ok(t); }, true,
       5000},
      {"connect failed",
       [](Client& t) {
         t.step_starts();
         // Completing the connect with -1 makes it fail.
         t.ts_->i_onConnect(-1, t.nat_.connects.back().id, t.ctx());
       },
       false, 2000},
      {"connect refused at once",
       [](Client& t) {
         // The engine rejects the connect at once. The flag is cleared so that the later attempt
         // can go through.
         t.nat_.refuse_connect = true;
         t.step_starts();
         t.nat_.refuse_connect = false;
       },
       false, 2000},
      {"send refused",
       [](Client& t) {
         t.nat_.refuse_send = true;
         t.step_starts();
         t.connect();
         t.nat_.refuse_send = false;
       },
       false, 2000},
      {"broken before the answer was complete",
       [](Client& t) {
         t.step_starts();
         const conn_t c = t.connect();
         // The header promises 100 bytes, but only 3 arrive before the break.
         t.feed(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         t.ts_->i_onBreak(c, t.ctx());
       },
       false, 2000},
      {"answer dropped", [](Client& t) {
         t.step_starts();
         // A negative Content-Length makes the client drop the answer on its own, with no break
         // from the engine.
         t.feed(t.connect(), "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n");
       },
       false, 2000},
      {"503 to get_parameter", [](Client& t) { t.exchange(http(503, "")); }, false, 2000},
      {"503 to query",
       [&](Client& t) {
         params(t, "c1");
         query_ok(t);
         // Waiting the 5000 ms access_interval lets the second query start inside exchange. Its
         // 503 still leaves a query next, after 2000 ms.
         t.clock_.advance(5000);
         t.exchange(http(503, ""));
       },
       true, 2000},
      {"changed checksum",
       [&](Client& t) {
         params(t, "c1");
         // A query answer naming a checksum other than the kept c1 makes the next request a
         // parameter request, sent without a wait.
         t.exchange(http(200, kQuery, "param_check_sum: c2\r\n"));
       },
       false, 0},
      {"unchanged checksum",
       [&](Client& t) {
         params(t, "c1");
         t.exchange(http(200, kQuery, "param_check_sum: c1\r\n"));
       },
       true, 5000},
      {"slow-down",
       [&](Client& t) {
         params(t, "c1");
         query_ok(t);
         // A slow-down after a query answer stretches the wait from 5000 to 7000 ms.
         t.ts_->poll_slowdown();
       },
       true, 7000},
      {"slow-down, then a query answer",
       [&](Client& t) {
         params(t, "c1");
         t.ts_->poll_slowdown();
         // The slow-down outlasts a later query answer, so the wait is still 7000 ms.
         query_ok(t);
       },
       true, 7000},
      {"slow-down ended by a parameter answer",
       [&](Client& t) {
         params(t, "c1");
         t.ts_->poll_slowdown();
         t.exchange(http(200, kQuery, "param_check_sum: c2\r\n"));
         // A fresh parameter answer ends the slow-down: the next query comes after 5000 ms, not
         // 7000.
         params(t, "c2");
       },
       true, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client t;
    c.events(t);
    // Stepping one ms early shows the delay is exact. For "after a 200 query answer", a step at
    // 4999 ms starts nothing and one at 5000 ms starts the query.
    if (c.delay) {
      t.clock_.advance(c.delay - 1);
      EXPECT_FALSE(t.step_starts());
      t.clock_.advance(1);
    }
    ASSERT_TRUE(t.step_starts());
    const conn_t conn = t.connect();
    // On failure, the sent request is printed so that the wrong kind is easy to see.
    EXPECT_EQ(is_query(t.nat_.sent[conn]), c.query) << t.nat_.sent[conn];
  }
}

TEST_F(TimeServerTest, ParameterAnswerWithoutChecksum) {
  exchange(http(200, kIni));
  ASSERT_EQ(handler_.parameters.size(), 1u);
  EXPECT_EQ(handler_.parameters[0], kIni);
  // Nothing was kept, so the interval in the text is never read.
  EXPECT_EQ(ts_->parameter_text(), "");
  // With no kept text, both intervals stay at 20000 ms.
  EXPECT_EQ(ts_->access_interval(), 20000u);
  EXPECT_EQ(ts_->poll_interval(), 20000u);
  // Each query goes out 20000 ms after the one before, and no second parameter request is made.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(is_query(exchange(http(200, kQuery))));
    clock_.advance(20000);
  }
  EXPECT_EQ(handler_.parameters.size(), 1u);
  EXPECT_EQ(handler_.answers.size(), 3u);
}

TEST_F(TimeServerTest, ChecksumKeepsTheTextAndItsInterval) {
  exchange(http(200, kIni, "param_check_sum: c1\r\n"));
  EXPECT_EQ(ts_->parameter_text(), kIni);
  EXPECT_EQ(ts_->checksum(), "c1");
  EXPECT_EQ(ts_->access_interval(), 5000u);
  exchange(http(200, kQuery, "param_check_sum: c2\r\n"));
  EXPECT_TRUE(ts_->need_parameters());
  const std::string other = "[time_server]\naccess_interval = 1000\n";
  exchange(http(200, other, "param_check_sum: c2\r\n"));
  EXPECT_EQ(ts_->parameter_text(), other);
  EXPECT_EQ(ts_->poll_interval(), 1000u);
  EXPECT_EQ(handler_.parameters, (std::vector<std::string>{kIni, other}));
}

TEST_F(TimeServerTest, BodiesArriveWholeAndTerminated) {
  exchange(http(200, kIni));
  // The sizes are just below, at and above 8192 bytes. The last byte is 'z' so that a cut-off body
  // shows.
  for (size_t size : {size_t(0), size_t(8191), size_t(8192), size_t(8193), size_t(9000)}) {
    SCOPED_TRACE(size);
    std::string body(size, 'x');
    if (size) body[size - 1] = 'z';
    clock_.advance(20000);
    ASSERT_TRUE(step_starts());
    const conn_t c = connect();
    // In pieces, as a socket delivers them.
    const std::string answer = http(200, body);
    // Pieces of 3000 bytes split both header and body across calls.
    for (size_t at = 0; at < answer.size(); at += 3000) feed(c, answer.substr(at, 3000));
    ASSERT_FALSE(handler_.answers.empty());
    const Answer& a = handler_.answers.back();
    EXPECT_EQ(a.length, size);
    EXPECT_EQ(a.text, body);
    // Even the empty body is followed by a zero byte.
    EXPECT_TRUE(a.terminated);
    handler_.answers.clear();
  }
}

TEST_F(TimeServerTest, OwnPortOnlyWhenPortIsEchoed) {
  exchange(http(200, kIni));
  struct {
    const char* name;
    std::function<std::string(uint16_t)> header;
    bool own;
  } cases[] = {
      {"echoed", [](uint16_t p) { return "Port: " + std::to_string(p) + "\r\n"; }, true},
      {"name in lower case", [](uint16_t p) { return "port: " + std::to_string(p) + "\r\n"; }, true},
      {"another port", [](uint16_t p) { return "Port: " + std::to_string(p + 1) + "\r\n"; }, false},
      {"empty", [](uint16_t) { return std::string("Port: \r\n"); }, false},
      {"absent", [](uint16_t) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(20000);
    ASSERT_TRUE(step_starts());
    const conn_t conn = connect();
    // client_port_ is the local port of the socket just made, so the "echoed" case sends back the
    // client's own port.
    feed(conn, http(200, kQuery, c.header(client_port_)));
    ASSERT_FALSE(handler_.answers.empty());
    // own_port is true only for a matching number. The header name matches in either case, and an
    // empty or absent Port gives false.
    EXPECT_EQ(handler_.answers.back().own_port, c.own);
  }
}

TEST_F(TimeServerTest, BadAnswersAreDroppedAndRetriedAfterThePause) {
  exchange(http(200, kIni));
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Content-Length 2^40", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"},
      {"Content-Length above 1 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabcde"},
      {"20 KB of header", "HTTP/1.1 200 OK\r\nX: " + std::string(20480, 'a')},
  };
  // Each case begins after the pause left by the one before, so 20000 ms is enough for a new
  // request to start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(20000);
    ASSERT_TRUE(step_starts());
    const conn_t conn = connect();
    // feed still returns true: the data was the client's own, even though the answer is dropped.
    EXPECT_TRUE(feed(conn, c.bytes));
    EXPECT_FALSE(ts_->in_flight());
    EXPECT_FALSE(nat_.open.count(conn));
    // last_status still holds 200 from the parameter answer, because a dropped answer does not
    // change it.
    EXPECT_EQ(ts_->last_status(), 200);
    EXPECT_TRUE(handler_.answers.empty());
    // A dropped answer is followed by the 2000 ms pause, like a failed connect.
    clock_.advance(1999);
    EXPECT_FALSE(step_starts());
    clock_.advance(1);
    EXPECT_TRUE(step_starts());
    // Failing this retry leaves no request in flight for the next case.
    ts_->i_onConnect(-1, nat_.connects.back().id, ctx());
  }
  // Exactly 1 MiB is read.
  clock_.advance(2000);
  // A Content-Length of exactly 1048576 is still read, so the limit is inclusive, unlike the
  // 1048577 case above.
  ASSERT_TRUE(step_starts());
  const conn_t conn = connect();
  feed(conn, http(200, std::string(1 << 20, 'a')));
  ASSERT_EQ(handler_.answers.size(), 1u);
  EXPECT_EQ(handler_.answers[0].length, 1u << 20);
}

TEST_F(TimeServerTest, ResetMidBodyKeepsTheLastStatus) {
  exchange(http(200, kIni));
  clock_.advance(20000);
  ASSERT_TRUE(step_starts());
  const conn_t c = connect();
  feed(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nabc");
  ts_->i_onBreak(c, ctx());
  // The 404 header arrived, but the answer never completed, so last_status keeps the earlier 200.
  EXPECT_EQ(ts_->last_status(), 200);
  EXPECT_FALSE(ts_->in_flight());
  EXPECT_FALSE(nat_.open.count(c));
  EXPECT_TRUE(handler_.answers.empty());
}

TEST_F(TimeServerTest, SilenceAfterTheHeaderTimesOut) {
  ASSERT_TRUE(step_starts());
  const conn_t c = connect();
  feed(c, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  // The clock did not move between connect and header, so the limit counts from both. At 29999 ms
  // the request is still alive, and one more ms ends it.
  clock_.advance(29999);
  ts_->step();
  EXPECT_TRUE(ts_->in_flight());
  clock_.advance(1);
  ts_->step();
  EXPECT_FALSE(ts_->in_flight());
  EXPECT_FALSE(nat_.open.count(c));
  // The incomplete parameter answer never reaches the handler.
  EXPECT_TRUE(handler_.parameters.empty());
  // The end of a request through silence is followed by the same 2000 ms pause.
  clock_.advance(1999);
  EXPECT_FALSE(step_starts());
  clock_.advance(1);
  EXPECT_TRUE(step_starts());
}

TEST_F(TimeServerTest, StrayEventsAreNotTheRequest) {
  ASSERT_TRUE(step_starts());
  const conn_t c = connect();
  // A context of the right kind but a different object is not this client's, even for its own
  // connection.
  conn_ctx other{kConnTimeServer};
  EXPECT_FALSE(ts_->i_onData(c, reinterpret_cast<const uint8_t*>("x"), 1, &other));
  // An unknown connection is refused even with the right context. Neither event ends the request.
  EXPECT_FALSE(ts_->i_onData(c + 1000, reinterpret_cast<const uint8_t*>("x"), 1, ctx()));
  EXPECT_TRUE(ts_->in_flight());
  // The destructor closes the request in flight.
  ts_.reset();
  EXPECT_FALSE(nat_.open.count(c));
}

}  // namespace
}  // namespace livepeer
