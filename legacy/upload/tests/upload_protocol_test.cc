// The protocol pump, round by round, with the test's clock and a server on loopback that answers
// only when the test says so.
#include "upload_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "livepeer/tests/fakes/fake_clock.h"
#include "platform/text.h"
#include "upload_test_support.h"

namespace {

using namespace upload;
using namespace upload_test;
namespace fs = std::filesystem;

// Byte i is (i*131 + i/1024) mod 256; the i/1024 term shifts each 1024-byte block, so byte 0 is 0
// but byte 1024 is 1, and a block written at the wrong offset changes the compared content.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 131 + i / 1024) & 0xFF);
  return s;
}

// Waits short enough for a test that answers between rounds.
void short_waits(UploadContext& cx) {
  // Every task in the chain gets the same three waits, so no round blocks long whichever task is
  // current; the chain must exist, hence start builds it first.
  for (TaskItem* item : cx.chain) {
    CTask& t = *item->object();
    t.timeouts[0] = {0, 0};
    t.timeouts[1] = {0, 20000};
    t.timeouts[2] = {0, 0};
  }
}

class Pump : public ::testing::Test {
 protected:
  // The context borrows the fixture's pools, sink and non-threaded server, so nothing answers
  // until a test calls serve or points cx.server at a manual peer.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    local_ = dir_ + "/local.bin";
    cx.packets = &packets;
    cx.tasks = &tasks;
    cx.sink = &sink;
    cx.server = server.address();
    cx.socket = open_upload_socket();
    ASSERT_GE(cx.socket, 0);
    cx.name = u"movie";
    cx.remote_path = u"up/movie.flv";
    cx.done_path = u"up/movie.done";
    cx.local_path = platform::utf8_to_utf16(local_);
  }
  void TearDown() override {
    release_chain(cx);
    close(cx.socket);
  }

  void write_local(const std::string& content) { std::ofstream(local_, std::ios::binary) << content; }

  void start() {
    ASSERT_TRUE(build_task_chain(cx));
    short_waits(cx);
  }

  // pump_round returns 0 while the upload goes on and nonzero once it has ended; the stop flag is
  // passed on every round.
  int round() { return pump_round(cx, stop); }

  // Rounds, the fake server answering after each, until the upload ends.
  bool run_to_end(int max_rounds = 200000, const std::function<void(int)>& each = nullptr) {
    for (int i = 0; i < max_rounds; ++i) {
      // report_end runs only after a nonzero round, which gives the sink the single end that the
      // tests count.
      if (round() != 0) {
        report_end(cx);
        return true;
      }
      // A zero wait answers only what has already arrived, so the loop never blocks on the server.
      server.serve(0);
      if (each) each(i);
    }
    return false;
  }

  // Another upload from the same socket to a server of its own, run to its end; false when it
  // does not end.
  bool run_alone(FakeUploadServer& at, RecordingSink& result, const std::string& local,
                 const std::u16string& remote, const std::u16string& done) {
    // It shares the fixture's pools and socket with cx but has its own server and sink; at most
    // 1000 rounds, each followed by up to 20 ms of serving.
    UploadContext u;
    u.packets = &packets;
    u.tasks = &tasks;
    u.sink = &result;
    u.server = at.address();
    u.socket = cx.socket;
    u.remote_path = remote;
    u.done_path = done;
    u.local_path = platform::utf8_to_utf16(local);
    if (!build_task_chain(u)) return false;
    short_waits(u);
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      ended = pump_round(u, stop) != 0;
      at.serve(20);
    }
    if (ended) report_end(u);
    // The chain goes back even when the upload did not end, so the shared pools are ready for the
    // next case.
    release_chain(u);
    return ended;
  }

  // The worker's address, for replies from the manual server.
  sockaddr_in worker() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(cx.socket, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname supplies the bound port; the address is set to loopback so that the manual peer
    // can reach the socket.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // The next request at the manual server.
  Request next(UdpPeer& manual) {
    Request r;
    sockaddr_in from{};
    // On a time-out the failure is recorded and a default Request is returned.
    EXPECT_TRUE(manual.receive_request(r, from, 2000)) << "no request";
    return r;
  }

  // Connect, open and size through the manual server, the size answered as `size`: the data task
  // is current when this returns.
  void to_data_task(UdpPeer& manual, uint64_t size) {
    const uint16_t types[] = {kConnect, kOpen, kSize};
    for (uint16_t type : types) {
      // One round sends the request and the second reads the answer, given with session 5, so the
      // next pass finds the following request.
      round();
      Request r = next(manual);
      ASSERT_EQ(r.type, type);
      if (type == kConnect) manual.send_to(worker(), connect_reply(r.sequence, 5));
      if (type == kOpen) manual.send_to(worker(), result_reply(r.sequence, 5, kOpen));
      if (type == kSize) manual.send_to(worker(), size_reply(r.sequence, 5, size));
      round();
    }
    ASSERT_EQ(cx.current->object()->type, kData);
  }

  livepeer::fakes::FakeClock clock{100000};
  CDataGroup packets;
  CTaskGroup tasks;
  FakeUploadServer server{false};
  RecordingSink sink;
  UploadContext cx;
  std::atomic<int> stop{0};
  // temp_ is declared before dir_, so dir_ is set from a directory that already exists; members
  // are built in declaration order.
  TempDir temp_;
  const std::string dir_ = temp_.path();
  std::string local_;
};

TEST_F(Pump, AnOverduePacketGoesAgainWithItsNumber) {
  UdpPeer manual;
  cx.server = manual.address();
  start();
  round();
  Request first = next(manual);
  EXPECT_EQ(first.type, kConnect);
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(first.text, "movie");
  // At exactly kResendAgeMs the packet is not yet overdue; one more millisecond makes it so, and
  // the resend keeps sequence 0 rather than using next_sequence, which stays 1.
  clock.advance(kResendAgeMs);
  round();
  std::string none;
  sockaddr_in from{};
  EXPECT_FALSE(manual.receive(none, from, 50)) << "resent before it was overdue";
  clock.advance(1);
  round();
  Request again = next(manual);
  EXPECT_EQ(again.type, kConnect);
  EXPECT_EQ(again.sequence, 0u);
  EXPECT_EQ(cx.next_sequence, 1u);
  const CTask& t = *cx.current->object();
  ASSERT_EQ(t.in_flight.size(), 1u);
  // A resend stamps the packet with the current tick, so its age counts again from now.
  EXPECT_EQ(t.in_flight.front()->object()->send_tick, clock.now());
  EXPECT_EQ(t.in_flight.front()->object()->reply_kind, 2u);
}

TEST_F(Pump, AtMostThirtyDataPacketsInFlight) {
  UdpPeer manual;
  cx.server = manual.address();
  // 64 KiB is 64 blocks, more than the 30 the pump lets out before an acknowledgement.
  write_local(pattern(64 * 1024));
  start();
  to_data_task(manual, 0);
  for (int i = 0; i < 100; ++i) round();
  std::vector<uint32_t> blocks;
  Request r;
  sockaddr_in from{};
  while (manual.receive_request(r, from, 50)) blocks.push_back(r.block);
  ASSERT_EQ(blocks.size(), 30u);
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(blocks[i], i);
  EXPECT_EQ(cx.current->object()->in_flight_count, 30u);
  // Acknowledging one lets one more go; an overdue one goes again, alone.
  manual.send_to(worker(), data_reply(3, 5, 0, 1024));
  // The acknowledgement carries sequence 3 because connect, open and size took 0, 1 and 2, so
  // block 0 went with 3; these rounds let the pump read it and send block 30.
  round();
  round();
  ASSERT_TRUE(manual.receive_request(r, from, 2000));
  EXPECT_EQ(r.block, 30u);
  // Past the resend age, block 1, the lowest still unacknowledged, goes again and nothing else
  // does.
  clock.advance(kResendAgeMs + 1);
  round();
  ASSERT_TRUE(manual.receive_request(r, from, 2000));
  EXPECT_EQ(r.block, 1u);
  EXPECT_FALSE(manual.receive_request(r, from, 50));
}

TEST_F(Pump, AFileOf2048BytesGoesAsTwoBlocksAndAnEmptyOne) {
  const std::string content = pattern(2048);
  write_local(content);
  start();
  ASSERT_TRUE(run_to_end());
  // 2048 bytes fill exactly two 1024-byte blocks, and an empty data packet follows them.
  EXPECT_EQ(server.data_sizes(), (std::vector<size_t>{1024, 1024, 0}));
  EXPECT_EQ(server.file("up/movie.flv"), content);
  EXPECT_TRUE(server.has_marker("up/movie.done"));
  ASSERT_EQ(sink.ends().size(), 1u);
  EXPECT_EQ(sink.ends()[0].kind, "succeeded");
  EXPECT_EQ(sink.ends()[0].name, u"movie");
  EXPECT_EQ(cx.position, 2048u);
}

TEST_F(Pump, WhatTheServerHasAlreadyIsNotSentAgain) {
  const struct {
    const char* what;
    std::string local, on_server;
    bool ok;
  } cases[] = {
      {"an empty file", "", "", true},
      {"the whole file on the server", pattern(3000), pattern(3000), true},
      {"a longer copy on the server", pattern(3000), pattern(3001), false},
  };
  // With the whole file already on the server no data goes; a longer copy on the server ends with
  // kSizeMismatch and no marker.
  for (const auto& c : cases) {
    FakeUploadServer fresh(false);
    RecordingSink result;
    write_local(c.local);
    fresh.put_file("a.flv", c.on_server);
    ASSERT_TRUE(run_alone(fresh, result, local_, u"a.flv", u"a.done")) << c.what;
    EXPECT_EQ(fresh.data_requests(), 0u) << c.what;
    EXPECT_EQ(fresh.has_marker("a.done"), c.ok) << c.what;
    ASSERT_EQ(result.ends().size(), 1u) << c.what;
    if (c.ok) {
      EXPECT_EQ(result.ends()[0].kind, "succeeded") << c.what;
    } else {
      EXPECT_EQ(result.ends()[0].code, kSizeMismatch) << c.what;
      EXPECT_EQ(result.ends()[0].text, kSizeMismatchText) << c.what;
    }
  }
}

TEST_F(Pump, SilenceEndsTheUploadWithCode6) {
  UdpPeer manual;
  cx.server = manual.address();
  start();
  round();
  // Reaching kSilenceLimitMs is not yet silence; one millisecond more is, and the end shows in the
  // round after the one that first sees it.
  clock.advance(kSilenceLimitMs);
  EXPECT_EQ(round(), 0);
  EXPECT_NE(cx.current->object()->state, 4u) << "ended at the limit itself";
  clock.advance(1);
  EXPECT_EQ(round(), 0);
  EXPECT_NE(round(), 0);
  report_end(cx);
  ASSERT_EQ(sink.ends().size(), 1u);
  EXPECT_EQ(sink.ends()[0].code, kNetworkLost);
  EXPECT_EQ(sink.ends()[0].text, kNetworkLostText);
}

TEST_F(Pump, ADatagramFromElsewhereIsNoSignOfLife) {
  UdpPeer manual;
  UdpPeer stranger("127.0.0.2");
  cx.server = manual.address();
  start();
  round();
  Request r = next(manual);
  clock.advance(kSilenceLimitMs);
  stranger.send_to(worker(), connect_reply(r.sequence, 9));
  round();
  clock.advance(1);
  round();
  EXPECT_NE(round(), 0);
  report_end(cx);
  ASSERT_EQ(sink.ends().size(), 1u);
  EXPECT_EQ(sink.ends()[0].code, kNetworkLost);
}

TEST_F(Pump, TheStopFlagEndsWithCode7) {
  start();
  round();
  stop = 1;
  EXPECT_NE(round(), 0);
  report_end(cx);
  ASSERT_EQ(sink.ends().size(), 1u);
  EXPECT_EQ(sink.ends()[0].code, kUserStopped);
  EXPECT_EQ(sink.ends()[0].text, kUserStoppedText);
}

TEST_F(Pump, OnlyARegularFileIsRead) {
  fs::create_directory(dir_ + "/folder");
  // A missing path, a directory, a FIFO and a symlink to a directory must all end with
  // kOpenFailed; opening a FIFO for reading blocks until a writer appears, which the 10 s limit
  // catches.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(dir_ + "/folder", dir_ + "/link");
  for (const char* name : {"missing", "folder", "fifo", "link"}) {
    FakeUploadServer fresh(false);
    RecordingSink result;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_alone(fresh, result, dir_ + "/" + name, u"x.flv", u"x.done")) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << name;
    ASSERT_EQ(result.ends().size(), 1u) << name;
    EXPECT_EQ(result.ends()[0].code, kOpenFailed) << name;
    EXPECT_EQ(result.ends()[0].text, kOpenFailedText) << name;
    EXPECT_FALSE(fresh.has_marker("x.done")) << name;
    EXPECT_EQ(fresh.data_requests(), 0u) << name;
  }
}

// Progress reports must come more than 1000 ms apart, and the rate, bytes times 1000 over elapsed
// ms, must be exact even where that product exceeds 32 bits.
TEST_F(Pump, ProgressAtMostOnceASecondAndItsRateDoesNotWrap) {
  const size_t size = 12 * 1024 * 1024;
  write_local(pattern(size));
  start();
  const uint32_t started = clock.now();
  // 1024 bytes a round and 200 ms per 1000 rounds: above 5 MB/s of the test's time.
  ASSERT_TRUE(run_to_end(200000, [&](int i) {
    // 1024 bytes a round and 200 ms per 1000 rounds give 1,024,000 bytes in 200 ms, 5,120,000
    // bytes a second.
    if (i % 1000 == 999) clock.advance(200);
  }));
  std::vector<RecordingSink::Event> progress;
  for (const auto& e : sink.events())
    if (e.kind == "progress") progress.push_back(e);
  ASSERT_GE(progress.size(), 2u);
  uint64_t last_position = 0;
  uint32_t last_tick = started;
  bool fast = false;
  for (const auto& e : progress) {
    // Ticks are unsigned, so the difference holds across a wrap of the tick counter.
    const uint32_t elapsed = e.tick - last_tick;
    EXPECT_GT(elapsed, 1000u);
    EXPECT_GE(e.position, last_position);
    EXPECT_LE(e.position, size);
    EXPECT_EQ(e.rate, (e.position - last_position) * 1000 / elapsed);
    // A rate above 4.3 MB/s over more than 1000 ms means more than 4.3 million bytes, whose
    // product with 1000 passes 2^32, so at least one interval had to be computed without wrapping.
    fast = fast || e.rate > 4300000;
    last_position = e.position;
    last_tick = e.tick;
  }
  EXPECT_TRUE(fast) << "no interval above 4.3 MB/s";
  EXPECT_EQ(sink.ends().size(), 1u);
  EXPECT_EQ(server.file("up/movie.flv").size(), size);
}

// For each task kind, a packet with sequence 9 is put in flight on that task and nine replies are
// judged: only a valid one from the server's address and port is accepted, other sources are
// foreign, and each flaw makes it ignored.
TEST_F(Pump, RepliesCountOnlyForWhatIsInFlight) {
  start();
  const uint32_t S = 0x55;
  cx.session = S;
  sockaddr_in stranger = cx.server;
  // 0x7F000002 is 127.0.0.2.
  stranger.sin_addr.s_addr = htonl(0x7F000002);
  sockaddr_in other_port = cx.server;
  other_port.sin_port = htons(uint16_t(ntohs(cx.server.sin_port) + 1));

  using Build = std::function<std::string(uint32_t sequence, uint32_t session, uint8_t result)>;
  auto with_result = [](uint16_t type) {
    return Build([type](uint32_t q, uint32_t s, uint8_t result) { return result_reply(q, s, type, result); });
  };
  const struct {
    int index;
    uint16_t type;
    Build build;
  } kinds[] = {
      {1, kConnect,
       [](uint32_t q, uint32_t s, uint8_t result) {
         // Connect and size give their own payload on success and a bare result byte otherwise.
         return result ? result_reply(q, s, kConnect, result) : connect_reply(q, s);
       }},
      {2, kOpen, with_result(kOpen)},
      {3, kSize,
       [](uint32_t q, uint32_t s, uint8_t result) {
         return result ? result_reply(q, s, kSize, result) : size_reply(q, s, 77);
       }},
      {4, kData,
       [](uint32_t q, uint32_t s, uint8_t result) {
         if (!result) return data_reply(q, s, 0, 1024);
         // A refused data reply: block 0 and the result byte, with no length after it.
         std::string r = header(q, s, kData);
         orvo::PutFixed32BE(r, 0);
         return sealed(r + char(result));
       }},
      {6, kClose, with_result(kClose)},
  };
  for (size_t k = 0; k < std::size(kinds); ++k) {
    const auto& kind = kinds[k];
    // index counts from 1, so chain[index - 1] is that task; the table skips index 5.
    cx.current = cx.chain[kind.index - 1];
    DataItem* packet;
    {
      std::lock_guard<CThreadLock> lock(packets.lock());
      packet = packets.take();
    }
    packet->object()->sequence = 9;
    cx.current->object()->in_flight.push_back(packet);

    const std::string valid = kind.build(9, S, 0);
    std::string bad_check = valid;
    bad_check[0] ^= 0x40;
    const struct {
      const char* what;
      std::string bytes;
      sockaddr_in source;
      ReplyCheck want;
    } cases[] = {
        {"valid", valid, cx.server, ReplyCheck::kAccepted},
        {"valid, from another port of the server's address", valid, other_port, ReplyCheck::kForeign},
        {"one byte short", sealed(valid.substr(0, valid.size() - 1)), cx.server, ReplyCheck::kIgnored},
        {"bad check", bad_check, cx.server, ReplyCheck::kIgnored},
        {"another session", kind.build(9, S + 1, 0), cx.server,
         kind.type == kConnect ? ReplyCheck::kAccepted : ReplyCheck::kIgnored},
        {"another type", kinds[(k + 1) % std::size(kinds)].build(9, S, 0), cx.server, ReplyCheck::kIgnored},
        {"result not 0", kind.build(9, S, 1), cx.server, ReplyCheck::kIgnored},
        {"a sequence not in flight", kind.build(8, S, 0), cx.server, ReplyCheck::kIgnored},
        {"another source address", valid, stranger, ReplyCheck::kForeign},
    };
    // Only a connect reply is accepted with another session; a reply typed as the next kind,
    // wrapping from the last to the first, is ignored, and the exact-size copy lets the sanitizer
    // see any read past the datagram.
    for (const auto& c : cases) {
      std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
      EXPECT_EQ(check_reply(cx, exact.data(), exact.size(), c.source), c.want)
          << "type " << kind.type << ": " << c.what;
    }
    // The packet leaves the task and goes back to the pool, so the next kind has only its own
    // packet in flight.
    cx.current->object()->in_flight.clear();
    packets.give_back(packet);
  }
  cx.current = cx.chain[0];
}

}  // namespace
