// The tracker client over a fake engine and a clock the tests move: its schedule, the request it
// sends, and what it makes of the reply bodies.
#include "peers/tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/server_side.h"

namespace livepeer {
namespace {

using fakes::FakeClock;
using fakes::FakeNat;
using fakes::http_answer;
using fakes::ServerSide;

constexpr uint32_t kTrackerIp = 0x7F000001;
constexpr uint16_t kTrackerPort = 9001;

class Peers : public I_tracker_data_handler {
 public:
  void on_peers(const uint8_t* records, uint32_t count) override {
    // Each record is 30 bytes, so count records span count * 30 bytes. The size_t cast keeps that
    // product from wrapping in 32 bits.
    lists.emplace_back(reinterpret_cast<const char*>(records), size_t(count) * 30);
  }
  std::vector<std::string> lists;  // the bytes of each call
};

// 127.0.0.1, peer port 20800, zero MAC; not behind NAT, NAT test not answered yet.
peer_record example() {
  peer_record r;
  r.id.ip = 0x7F000001;
  r.id.port = 20800;
  r.public_ip = 0x7F000001;
  r.local_ip = 0x7F000001;
  r.broker_ip = 0x0A000003;
  r.broker_port = 9000;
  r.nat_type = 'R';
  return r;
}

// The 30 bytes of one record as encode writes them, for comparing with what the client hands on.
std::string record_bytes(const peer_record& r) {
  uint8_t b[30];
  r.encode(b);
  return std::string(reinterpret_cast<char*>(b), 30);
}

// Builds a body in the key order the parser expects. With ret empty, the count follows the
// records: 60 bytes of records give ret_peers_count=2. access defaults to 30.
std::string body(const std::string& all_peers, const std::string& records = "",
                 const std::string& ret = "", const std::string& access = "30") {
  const std::string n = ret.empty() ? std::to_string(records.size() / 30) : ret;
  return "your_ip=127.0.0.1\r\naccess_interval=" + access + "\r\nall_peers_count=" + all_peers +
         "\r\nret_peers_count=" + n + "\r\npeers=" + records;
}

struct Tracker {
  // server is declared after t and is built from *t, so it must stay after t: members are
  // initialised in declaration order.
  explicit Tracker(stream_ids ids = {"cctv1", "800k"}, uint32_t ip = kTrackerIp)
      : clock(50000),
        t(std::make_unique<C_tracker>(ids, ip, kTrackerPort, &nat, &peers)),
        server(nat, *t) {}

  // Only a new entry in nat.connects counts as a start.
  bool step_starts() {
    const size_t before = nat.connects.size();
    t->step();
    return nat.connects.size() > before;
  }
  // The request in flight gets `answer` now.
  void reply(const std::string& answer) {
    const conn_t c = server.accept();
    ASSERT_NE(c, 0u);
    server.feed(c, answer);
    ASSERT_FALSE(t->in_flight());
  }
  // A 200 reply with no records and the given all_peers_count.
  void ok(const std::string& all_peers = "0") { reply(http_answer(200, body(all_peers))); }

  FakeClock clock;
  FakeNat nat;
  Peers peers;
  std::unique_ptr<C_tracker> t;
  ServerSide server;
};

TEST(TrackerTest, WhenTheNextRequestStarts) {
  const peer_record base = example();
  // Each variant changes one part of the base record: the peer id's port, the upnp fields, the nat
  // type, or the public address together with the id's ip.
  peer_record other_id = base, upnp = base, nat = base, no_public = base;
  other_id.id.port = 20801;
  upnp.upnp_state = 'P';
  upnp.upnp_port = 31000;
  nat.nat_type = 'S';
  no_public.public_ip = 0;
  no_public.id.ip = 0;

  struct Case {
    const char* name;
    std::function<void(Tracker&)> history;
    std::function<void(Tracker&)> last;  // the event the delay counts from
    uint32_t delay;                      // ms; 0: the last event itself sent
    const peer_record* carries = nullptr;  // the record the next request announces
  };
  // set_record alone can start a request, which is how the delay-0 cases send.
  const auto announce = [](const peer_record& r) { return [r](Tracker& t) { t.t->set_record(r); }; };
  const auto first = [&](Tracker& t) { t.t->set_record(base); };
  const auto answered = [&](Tracker& t) {
    t.t->set_record(base);
    t.ok();
  };
  // A 200 reply, then 20000 ms later the timer request starts and stays in flight.
  const auto timed = [&](Tracker& t) {
    answered(t);
    t.clock.advance(20000);
    ASSERT_TRUE(t.step_starts());
  };
  const auto failed_connect = [](Tracker& t) { t.server.refuse(); };
  const auto none = [](Tracker&) {};
  // Before the first 200, a failure is retried after 2000 ms; after it, the 20000 ms timer holds.
  // After a 200, the wait follows all_peers_count: 0 to 4 give 20000 ms, 5 to 9 give 40000 ms, and
  // 10 or more, even 20 digits, give 240000 ms, whatever access_interval says.
  std::vector<Case> cases = {
      {"the first record", none, announce(base), 0},
      {"connect failed", first, failed_connect, 2000},
      {"connect refused at once",
       [](Tracker& t) { t.nat.refuse_connect = true; },
       [&](Tracker& t) {
         // refuse_connect was set in the history, so set_record's own attempt fails at once. The
         // flag is cleared for the retry.
         t.t->set_record(base);
         t.nat.refuse_connect = false;
       },
       2000},
      {"attach refused", first,
       [](Tracker& t) {
         t.nat.refuse_attach = true;
         t.server.accept();
         t.nat.refuse_attach = false;
       },
       2000},
      {"send refused", first,
       [](Tracker& t) {
         t.nat.refuse_send = true;
         t.server.accept();
         t.nat.refuse_send = false;
       },
       2000},
      {"broken before the reply was complete", first,
       [](Tracker& t) {
         const conn_t c = t.server.accept();
         t.server.feed(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         // hang_up breaks the connection before the 100 promised bytes arrive.
         t.server.hang_up(c);
       },
       2000},
      {"reply dropped by the guard", first,
       [](Tracker& t) { t.reply("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"); }, 2000},
      {"503", first, [](Tracker& t) { t.reply(http_answer(503, "")); }, 2000},
      {"reply not complete 30 s after the send", first,
       [](Tracker& t) {
         t.server.accept();
         // 30000 ms after the send, a step ends the unanswered request.
         t.clock.advance(30000);
         t.t->step();
       },
       2000},
      {"all_peers_count 0", first, [](Tracker& t) { t.ok("0"); }, 20000},
      {"all_peers_count 4", first, [](Tracker& t) { t.ok("4"); }, 20000},
      {"all_peers_count 5", first, [](Tracker& t) { t.ok("5"); }, 40000},
      {"all_peers_count 7, access_interval 1",
       first, [](Tracker& t) { t.reply(http_answer(200, body("7", "", "", "1"))); }, 40000},
      {"all_peers_count 9", first, [](Tracker& t) { t.ok("9"); }, 40000},
      {"all_peers_count 10, access_interval 5", first,
       [](Tracker& t) { t.reply(http_answer(200, body("10", "", "", "5"))); }, 240000},
      {"all_peers_count of 20 digits", first, [](Tracker& t) { t.ok("12345678901234567890"); },
       240000},
      {"a failure after the first 200", timed, failed_connect, 20000},
      {"a 503 after the first 200", timed, [](Tracker& t) { t.reply(http_answer(503, "")); },
       20000},
      {"a peer_id change after the first 200", answered, announce(other_id), 0, &other_id},
      {"a peer_id change while a request is in flight", timed,
       [&](Tracker& t) {
         const size_t before = t.nat.connects.size();
         t.t->set_record(other_id);
         // Changing the peer id while a request is in flight starts nothing. The new record goes
         // with the next timed request.
         EXPECT_EQ(t.nat.connects.size(), before);
         t.ok();
       },
       20000, &other_id},
      {"only upnp_state and upnp_port changed", answered, announce(upnp), 20000, &upnp},
      {"only nat_type changed", answered, announce(nat), 20000, &nat},
      {"no public address: the record", none, announce(no_public), 0},
      {"no public address: then only the timer",
       [&](Tracker& t) { t.t->set_record(no_public); }, failed_connect, 240000},
      {"a due check while a request is in flight is used up", timed,
       [](Tracker& t) {
         // The timed request's reply takes 25 s; the check at 20 s finds it in flight.
         const conn_t c = t.server.accept();
         // The header promises 90 bytes. The rest comes 25 s later, padded with spaces to that
         // length.
         t.server.feed(c, "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n");
         t.clock.advance(20000);
         // The check due 20 s after the timed start finds the request in flight and is used up.
         // The next request therefore comes 15000 ms after the reply, 40 s after the timed start.
         EXPECT_FALSE(t.step_starts());
         t.clock.advance(5000);
         t.server.feed(c, body("0") + std::string(90 - body("0").size(), ' '));
         ASSERT_FALSE(t.t->in_flight());
       },
       15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    c.history(t);
    const size_t before = t.nat.connects.size();
    c.last(t);
    if (c.delay == 0) {
      EXPECT_EQ(t.nat.connects.size(), before + 1);
    } else {
      // With a delay, the last event itself must start nothing.
      EXPECT_EQ(t.nat.connects.size(), before);
      t.clock.advance(c.delay - 1);
      EXPECT_FALSE(t.step_starts());
      t.clock.advance(1);
      ASSERT_TRUE(t.step_starts());
    }
    const conn_t conn = t.server.accept();
    ASSERT_NE(conn, 0u);
    if (c.carries) {
      peer_record sent = *c.carries;
      sent.local_ip = 0x7F000001;
      EXPECT_EQ(t.t->record(), sent);
    }
  }
}

TEST(TrackerTest, FirstRecordSetsTheLongInterval) {
  Tracker t;
  EXPECT_FALSE(t.step_starts()) << "nothing to announce yet";
  t.t->set_record(example());
  // The first record sets the 240000 ms interval and starts the connect itself.
  EXPECT_EQ(t.t->update_interval(), 240000u);
  EXPECT_EQ(t.nat.connects[0].ip, kTrackerIp);
  EXPECT_EQ(t.nat.connects[0].port, kTrackerPort);
  EXPECT_EQ(t.nat.connects[0].timeout, 4000u);
  EXPECT_FALSE(t.step_starts()) << "one request at a time";
}

TEST(TrackerTest, RequestBytesAndStateTexts) {
  Tracker t;
  EXPECT_STREQ(t.t->state_text(), "");
  t.t->set_record(example());
  const conn_t c = t.server.accept();
  EXPECT_EQ(t.server.request(c),
            "GET /track?version=2&media_id=800kcctv1&peer_id=0100007F4051000000000000"
            "&cmd=keep&peer_addr=0100007F0100007F0300000A282352000000 HTTP/1.1\r\n"
            "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: zh-cn\r\n"
            "Connection: Close\r\nContent-Length: 0\r\nHost: 127.0.0.1:9001\r\n"
            "User-Agent: HTTP-TOOL\r\n\r\n");
  // The tracker client uses the same state texts as the time-server client, time_svr included.
  EXPECT_STREQ(t.t->state_text(), "f, time_svr shaking 127.0.0.1:9001 \n");
  t.server.feed(c, http_answer(200, body("1")));

  // The local address of this very connection travels as local_ip.
  t.t->set_record([] {
    peer_record r = example();
    r.id.port = 20802;
    return r;
  }());
  // The server side gives this connection the local address 127.1.2.3. That address replaces
  // local_ip in peer_addr and in record().
  const conn_t bound = t.server.accept(0x7F010203);
  const std::string request = t.server.request(bound);
  EXPECT_NE(request.find("&peer_addr=0100007F0302017F"), std::string::npos) << request;
  EXPECT_EQ(t.t->record().local_ip, 0x7F010203u);
  t.server.feed(bound, http_answer(200, body("1")));

  // all_peers_count was 1, so the timer request comes 20000 ms later. Refusing it gives the e2
  // text.
  t.clock.advance(20000);
  ASSERT_TRUE(t.step_starts());
  t.server.refuse();
  EXPECT_STREQ(t.t->state_text(), "e2, time_svr 127.0.0.1:9001 connect time out\n");
  t.clock.advance(20000);
  ASSERT_TRUE(t.step_starts());
  // A refused send gives the e1 text and ends the request.
  t.nat.refuse_send = true;
  t.server.accept();
  EXPECT_STREQ(t.t->state_text(), "e1, time_svr 127.0.0.1:9001 connect breaked\n");
  EXPECT_FALSE(t.t->in_flight());
}

TEST(TrackerTest, RequestThatCannotBeBuiltSendsNothing) {
  // With 1000-character ids the request cannot be built, so no byte goes out and the connection is
  // closed.
  Tracker t({std::string(1000, 'p'), std::string(1000, 's')});
  t.t->set_record(example());
  const conn_t c = t.server.accept();
  EXPECT_EQ(t.nat.sent.count(c), 0u) << "no byte sent";
  EXPECT_FALSE(t.nat.open.count(c));
  EXPECT_STREQ(t.t->state_text(), "e1, time_svr 127.0.0.1:9001 connect breaked\n");
}

TEST(TrackerTest, AddressZeroIsNeverConnected) {
  // A tracker address of 0 is never connected. Each attempt fails at once with the e2 text, and
  // the 2000 ms retry does the same.
  Tracker t({"cctv1", "800k"}, 0);
  t.t->set_record(example());
  EXPECT_TRUE(t.nat.connects.empty());
  EXPECT_STREQ(t.t->state_text(), "e2, time_svr 0.0.0.0:9001 connect time out\n");
  t.clock.advance(1999);
  EXPECT_FALSE(t.step_starts());
  t.clock.advance(1);
  t.t->step();
  EXPECT_TRUE(t.nat.connects.empty());
}

// Reply bodies: through the parse itself, then through the client in pieces of 1, 7 and all
// bytes, after an earlier reply that left the count at 7.
TEST(TrackerTest, ReplyBodies) {
  // a and b differ in the id's ip. a's MAC holds the bytes 00, 0D and 0A, so its record contains a
  // zero byte and a line end.
  peer_record a = example(), b = example();
  a.id.ip = a.public_ip = a.local_ip = 0x7F000005;
  std::memcpy(a.id.mac, "\x00\x0D\x0A\x00\x0D\x0A", 6);
  b.id.ip = 0x0A000007;
  const std::string two = record_bytes(a) + record_bytes(b);
  // Records that hold a zero byte, a line end and the key itself.
  std::string awkward = std::string("peers=\r\n\0", 9) + std::string(21, '\r');
  // Each of the two records is 9 bytes followed by 21 filler bytes, 30 in all. Records are taken
  // by count and length, so these bytes must come through unchanged.
  awkward += std::string("\0\r\npeers=", 9) + std::string(21, '\n');
  // kAll has all five found bits set, kKept is the count of 7 left by the earlier reply, and kMax
  // is the largest uint32_t.
  constexpr uint32_t kAll = 31, kKept = 7, kMax = 0xFFFFFFFF;
  // found is the set of keys the parse found. all_peers keeps the earlier value when its key is
  // missing. interval is the wait the client chooses after the reply.
  struct Case {
    const char* name;
    std::string body;
    uint32_t found;
    uint32_t all_peers;  // after the reply
    std::string records;  // handed to on_peers; "" for no call
    uint32_t interval;
  };
  const std::vector<Case> cases = {
      {"two records", body("12", two), kAll, 12, two, 240000},
      {"3 announced, 60 bytes", body("3", two, "3"), kAll, 3, "", 20000},
      {"143165577 announced", body("3", two, "143165577"), kAll, 3, "", 20000},
      {"4294967297 announced", body("3", two, "4294967297"), kAll, 3, "", 20000},
      {"20 digits announced", body("3", two, "12345678901234567890"), kAll, 3, "", 20000},
      {"records holding 00, 0D 0A and peers=", body("2", awkward), kAll, 2, awkward, 20000},
      {"one byte more", body("5", two + "x", "2"), kAll, 5, two, 40000},
      {"n = 0", body("5", ""), kAll, 5, "", 40000},
      {"your_ip missing",
       "access_interval=30\r\nall_peers_count=12\r\nret_peers_count=2\r\npeers=" + two, 0, kKept,
       "", 40000},
      {"access_interval missing",
       "your_ip=1.2.3.4\r\nall_peers_count=12\r\nret_peers_count=2\r\npeers=" + two, 1, kKept,
       "", 40000},
      {"all_peers_count missing",
       "your_ip=1.2.3.4\r\naccess_interval=30\r\nret_peers_count=2\r\npeers=" + two, 3, kKept,
       "", 40000},
      {"ret_peers_count missing",
       "your_ip=1.2.3.4\r\naccess_interval=30\r\nall_peers_count=12\r\npeers=" + two, 7, 12, "",
       240000},
      {"lines in the wrong order",
       "your_ip=1.2.3.4\r\nall_peers_count=12\r\naccess_interval=30\r\nret_peers_count=2\r\npeers=" +
           two,
       1, kKept, "", 40000},
      {"no peers= right after line 4",
       "your_ip=1.2.3.4\r\naccess_interval=30\r\nall_peers_count=12\r\nret_peers_count=2\r\n"
       "\r\npeers=" + two,
       15, 12, "", 240000},
      {"line 4 without its line end",
       "your_ip=1.2.3.4\r\naccess_interval=30\r\nall_peers_count=12\r\nret_peers_count=2peers=" +
           two,
       15, 12, "", 240000},
      {"a key with no digits", body("", ""), kAll, 0, "", 20000},
      {"all_peers_count=99999999999", body("99999999999"), kAll, kMax, "", 240000},
      {"empty", "", 0, kKept, "", 40000},
  };
  // Records are handed on only when the bytes after peers= hold ret_peers_count records; extra
  // bytes are ignored. Fewer bytes hand nothing on, and so do counts whose 32-bit value or byte
  // size would wrap: 4294967297, or 143165577 * 30, which wraps to 14.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tracker_reply r =
        parse_tracker_reply(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
    EXPECT_EQ(r.found, c.found);
    // all_peers_count is compared only when its key was found.
    if (c.found & tracker_reply::kAllPeersCount) {
      EXPECT_EQ(r.all_peers_count, c.all_peers);
    }
    EXPECT_EQ(r.has_records && r.count > 0, !c.records.empty());
    if (!c.records.empty()) {
      // r.records is the offset of the first record within the body.
      EXPECT_EQ(c.body.substr(r.records, c.records.size()), c.records);
      EXPECT_EQ(r.count * 30, c.records.size());
    }

    for (size_t piece : {size_t(1), size_t(7), size_t(0)}) {
      SCOPED_TRACE(piece);
      Tracker t;
      t.t->set_record(example());
      // The earlier reply sets the count to 7, whose wait is 40000 ms.
      t.ok("7");
      t.clock.advance(40000);
      ASSERT_TRUE(t.step_starts());
      const conn_t conn = t.server.accept();
      // A piece of 0 feeds the whole answer in one call.
      t.server.feed(conn, http_answer(200, c.body), piece);
      EXPECT_FALSE(t.t->in_flight());
      // Even a body the parse mostly rejects counts as a second answer.
      EXPECT_EQ(t.t->answers(), 2u);
      EXPECT_EQ(t.t->all_peers_count(), c.all_peers);
      EXPECT_EQ(t.t->update_interval(), c.interval);
      EXPECT_EQ(t.peers.lists,
                c.records.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.records});
    }
  }
}

TEST(TrackerTest, BodyBeyondTheReadLimitIsNotRead) {
  // 300 records announced and sent: more than the 8191 bytes read, so none is handed on.
  Tracker t;
  t.t->set_record(example());
  t.reply(http_answer(200, body("300", std::string(9000, 'r'), "300")));
  EXPECT_EQ(t.t->answers(), 1u);
  // The keys before peers= still fit in the bytes read, so all_peers_count is taken even though
  // the records are not.
  EXPECT_EQ(t.t->all_peers_count(), 300u);
  EXPECT_TRUE(t.peers.lists.empty());
}

TEST(TrackerTest, StrayEventsAndTeardown) {
  Tracker t;
  t.t->set_record(example());
  const conn_t c = t.server.accept();
  conn_ctx other{kConnTracker};
  // Another context object of the tracker kind, or an unknown connection, makes i_onData return
  // false.
  EXPECT_FALSE(t.t->i_onData(c, reinterpret_cast<const uint8_t*>("x"), 1, &other));
  EXPECT_FALSE(t.t->i_onData(c + 1000, reinterpret_cast<const uint8_t*>("x"), 1, t.nat.connects[0].ctx));
  // A connect event under another context is stray: its handle 4242 is closed, and the request in
  // flight is left alone.
  t.t->i_onConnect(-1, 4242, &other);
  EXPECT_EQ(t.nat.closes.back(), 4242u) << "a stray connect's handle is closed";
  EXPECT_TRUE(t.t->in_flight());
  t.t.reset();
  EXPECT_FALSE(t.nat.open.count(c)) << "the destructor closes the request in flight";
}

}  // namespace
}  // namespace livepeer
