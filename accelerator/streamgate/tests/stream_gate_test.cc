/*
 * Drives a real stream_gate against the in-memory engine, the recording proxy and mapper, and
 * loopback socket pairs. Each test hands the server end to on_request the way the proxy would,
 * then reads the client end and checks what arrived together with the engine's recorded calls.
 * TickClock freezes the tick so that stall limits and status refreshes can be stepped exactly.
 * TearDown stops and destroys any gate a test left running.
 */
#include "stream_gate.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "fakes.h"
#include "shared/cache_name.h"

using namespace gate_test;

namespace {

// These are the bytes a player starting at offset 13 or beyond receives before the data from its
// offset; the offset-5 case receives none. The last byte differs from flv()'s own header, so the
// expectations use this constant rather than the file's first 13 bytes.
const std::string kPreamble("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x09", 13);

// Builds answer_header's bytes for a length. The cases always pass the whole file size, even when
// the player asks from an offset.
std::string expected_header(uint64_t size) {
  return "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\nContent-Length: " +
         std::to_string(size) +
         "\r\nDate: Wed, 22 Apr 2009 01:34:59 GMT\r\nContent-Type: video/x-flv\r\nServer: "
         "nginx/0.7.60\r\nLast-Modified: Mon, 23 Feb 2009 05:07:11 GMT\r\nCache-Control: "
         "no-cache\r\nAccept-Ranges: bytes\r\n\r\n";
}

class GateTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder. start passes it twice, the first time with a trailing
  // slash.
  void SetUp() override {
    char tmpl[] = "/tmp/streamgate_XXXXXX";
    folder = mkdtemp(tmpl);
  }
  // Tests that close a client end themselves remove it from clients, so that it is not closed a
  // second time here.
  void TearDown() override {
    if (gate) {
      gate->stop();
      gate->destroy();
    }
    for (int fd : clients) ::close(fd);
    std::system(("rm -rf '" + folder + "'").c_str());
  }
  // The default trimmer name matches no library, so only the trimming test touches the folder's
  // files.
  void start(const std::string& trimmer = "NoSuchTrimmer.dll") {
    stream_gate::options o;
    o.mapper = std::make_unique<RecordingMapper>(&events);
    o.trimmer_library = trimmer;
    gate = stream_gate::create(std::move(o));
    gate->start(&engine, &proxy, (folder + "/").c_str(), folder.c_str());
  }
  // A new player for `url` from `offset`, handed over as the proxy does.
  SocketPair play(const std::string& url, int offset = 0, int buffer = 0) {
    // The test keeps the blocking client end; the non-blocking server end goes to the gate, which
    // from then on closes it or leaves it open.
    SocketPair p = socket_pair(buffer);
    clients.push_back(p.client);
    gate->on_request(p.server, url.c_str(), offset, 0);
    return p;
  }
  // Reads of `url` in the order they came.
  std::vector<FakeEngine::read_call> reads_of(const std::string& url) {
    // Copies under the engine's lock, since the broadcast thread appends reads concurrently.
    return engine.with([&](FakeEngine& e) {
      std::vector<FakeEngine::read_call> r;
      for (auto& c : e.reads)
        if (c.url == url) r.push_back(c);
      return r;
    });
  }

  MapperLog events;
  FakeEngine engine;
  FakeProxy proxy{&events};
  stream_gate* gate = nullptr;
  std::string folder;
  std::vector<int> clients;
};

TEST_F(GateTest, ConnectionCasesByteForByte) {
  std::string with_script = flv(300);
  std::string without_script = flv(0);
  std::string tiny_reads = flv(50, 2, 20);
  // This file is 15 bytes, shorter than the 17 needed to read a script tag's size, so its head is
  // 13 and it must still arrive whole.
  std::string short_video("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00\x12\x00", 15);
  std::string claims_16mib = flv(0, 2, 900);
  // Inserts, after the 13-byte header, a script tag header whose size field is at its maximum. The
  // head is therefore capped at the file size, and the body must still match byte for byte.
  claims_16mib.insert(13, std::string("\x12\xff\xff\xff\0\0\0\0\0\0\0", 11));
  std::string not_flv(5000, '\0');
  // The pattern carries no FLV signature, so the file is sent as plain data from its start.
  for (size_t i = 0; i < not_flv.size(); ++i) not_flv[i] = char(i * 7 + 3);

  struct Case {
    const char* name;
    const std::string& file;
    int offset;
    size_t chunk;
    std::string body;   // after the HTTP header
    bool nothing;       // closed without any byte
  } cases[] = {
      {"script", with_script, 0, SIZE_MAX, with_script, false},
      {"noscript", without_script, 0, SIZE_MAX, without_script, false},
      {"offset5", with_script, 5, SIZE_MAX, with_script.substr(5), false},
      {"offset13", with_script, 13, SIZE_MAX, kPreamble + with_script.substr(13), false},
      {"offset1000", with_script, 1000, SIZE_MAX, kPreamble + with_script.substr(1000), false},
      {"tenbytes", tiny_reads, 0, 10, tiny_reads, false},
      {"short", short_video, 0, SIZE_MAX, short_video, false},
      {"claims16mib", claims_16mib, 0, SIZE_MAX, claims_16mib, false},
      {"notflv", not_flv, 0, SIZE_MAX, not_flv, false},
      {"pastend", with_script, 1000000, SIZE_MAX, "", true},
  };
  // One gate serves every case in turn. Each URL has its own file name, so each case gets its own
  // movie and its own add_download.
  start();
  for (const Case& c : cases) {
    std::string url = std::string("http://origin/v/") + c.name + ".flv?k=" + c.name;
    engine.put(url, c.file, c.chunk);
    SocketPair p = play(url, c.offset);
    bool eof = false;
    // Reads until the server closes the connection. The "pastend" case, asking from past the end,
    // is closed without even the HTTP header.
    std::string got = read_all(p.client, &eof);
    EXPECT_TRUE(eof) << c.name;
    if (c.nothing) EXPECT_EQ(got, "") << c.name;
    else EXPECT_EQ(got, expected_header(c.file.size()) + c.body) << c.name;

    // The seek flag goes with the first read from the asked offset only; head reads never carry it.
    std::vector<FakeEngine::read_call> reads = reads_of(url);
    int seeks = 0;
    for (auto& r : reads) seeks += r.seek;
    EXPECT_EQ(seeks, c.offset ? 1 : 0) << c.name;
    if (c.offset) {
      // The seek flag must sit on the first read from the asked offset, not on some later read of
      // the same offset.
      auto first = std::find_if(reads.begin(), reads.end(), [&](auto& r) { return r.offset == uint32_t(c.offset); });
      ASSERT_NE(first, reads.end()) << c.name;
      EXPECT_EQ(first->seek, 1) << c.name;
    }
  }
  // The head of the script case (bytes 0..322) came from offset 0 up; data reads start at 323.
  for (auto& r : reads_of("http://origin/v/script.flv?k=script"))
    EXPECT_TRUE(r.offset == 0 || r.offset >= 323) << r.offset;
  // Each movie went to the engine once, under its cache file name.
  engine.with([](FakeEngine& e) {
    // There are ten cases and ten adds, one per movie.
    EXPECT_EQ(e.added.size(), 10u);
    for (auto& [url, name] : e.added) EXPECT_EQ(name, orvo::cache_file_name(url));
    return 0;
  });
}

// A 2 MiB script tag makes a head far larger than the 32768 bytes a connection may get per pass.
// An 8 KiB buffer and a client reading 16 KiB every 2 ms keep sends failing part way, and no byte
// may be lost or repeated.
TEST_F(GateTest, LargeHeadReachesASlowPlayerWhole) {
  std::string file = flv(2 * 1024 * 1024, 20);
  start();
  engine.put("http://origin/v/big-head.flv", file);
  SocketPair p = play("http://origin/v/big-head.flv", 0, 8192);
  bool eof = false;
  std::string got = read_all(p.client, &eof, 20000, 2, 16384);
  EXPECT_TRUE(eof);
  // The size is compared first and the content with EXPECT_TRUE, so a mismatch does not print
  // megabytes of bytes.
  EXPECT_EQ(got.size(), expected_header(file.size()).size() + file.size());
  EXPECT_TRUE(got == expected_header(file.size()) + file);
}

// A length of 0 counts as unknown. The server sends nothing, not even the header, and keeps the
// connection until the length is known, then sends everything.
TEST_F(GateTest, UnknownLengthSendsNothingAndKeepsThePlayer) {
  std::string file = flv(100);
  std::string url = "http://origin/v/later.flv";
  engine.put(url, file);
  engine.set_length(url, 0);
  start();
  SocketPair p = play(url);
  bool eof = false;
  EXPECT_EQ(read_all(p.client, &eof, 300), "");
  EXPECT_FALSE(eof);
  EXPECT_EQ(gate->connection_count(), 1u);
  engine.set_length(url, int64_t(file.size()));
  EXPECT_EQ(read_all(p.client, &eof), expected_header(file.size()) + file);
  EXPECT_TRUE(eof);
}

// Players that leave while nothing has been sent to them, for a video whose length is unknown
// (0) or known without a byte to read: each goes, its socket closed, and the download with it,
// once. A player that stays keeps waiting.
TEST_F(GateTest, PlayersLeavingBeforeAnyByteAreReleased) {
  // Each way of leaving closes the player's socket, but one.
  const struct {
    const char* name;
    int64_t length;
    std::function<void(int)> leave;
  } cases[] = {
      {"closes", 0, [](int fd) { ::close(fd); }},
      {"resets", 0,
       [](int fd) {
         // A zero linger time makes close reset the connection instead of ending it in order.
         linger hard{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         ::close(fd);
       }},
      {"writes-then-closes", 0,
       [](int fd) {
         ::send(fd, "GET /next HTTP/1.1\r\n\r\n", 22, MSG_NOSIGNAL);
         ::close(fd);
       }},
      {"stops-sending", 0, [](int fd) { ::shutdown(fd, SHUT_WR); }},
      {"closes-known", 1000000, [](int fd) { ::close(fd); }},
  };
  std::map<std::string, SocketPair> leaving;
  for (const auto& c : cases) {
    std::string url = std::string("http://origin/v/") + c.name + ".flv";
    engine.set_length(url, c.length);
  }
  const std::string stays = "http://origin/v/stays.flv";
  engine.set_length(stays, 0);
  start();
  for (const auto& c : cases)
    leaving[c.name] = play(std::string("http://origin/v/") + c.name + ".flv");
  SocketPair waiting = play(stays);
  // Six adds are expected: the five leaving cases plus the one that stays.
  ASSERT_TRUE(
      eventually([&] { return engine.with([](FakeEngine& e) { return e.added.size(); }) == 6; }));
  bool eof = false;
  EXPECT_EQ(read_all(waiting.client, &eof, 100), "");

  for (const auto& c : cases) c.leave(leaving[c.name].client);
  clients = {waiting.client, leaving["stops-sending"].client};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = std::string("http://origin/v/") + c.name + ".flv";
    EXPECT_TRUE(eventually([&] { return engine.removed_count(url) == 1; }));
    // The server closed its end: the player reads the end of the stream (or the reset).
    if (std::string(c.name) == "stops-sending") {
      EXPECT_EQ(read_all(leaving[c.name].client, &eof, 2000), "");
      EXPECT_TRUE(eof);
    }
  }
  // Only the staying player's movie is left.
  EXPECT_TRUE(eventually([&] { return gate->movie_count() == 1; }));
  // Many passes later: removed once, and the one that stays is still there, waiting.
  EXPECT_EQ(read_all(waiting.client, &eof, 300), "");
  EXPECT_FALSE(eof);
  EXPECT_EQ(gate->connection_count(), 1u);
  for (const auto& c : cases)
    EXPECT_EQ(engine.removed_count(std::string("http://origin/v/") + c.name + ".flv"), 1u)
        << c.name;
  EXPECT_EQ(engine.removed_count(stays), 0u);
}

TEST_F(GateTest, NewerRequestForTheMovieClosesTheFirst) {
  // 8000 tags of about 1 KB each make roughly 8 MB, which is far more than a 4 KiB buffer lets
  // through before the second request arrives.
  std::string file = flv(100, 8000);  // about 8 MB
  std::string first_url = "http://origin/x/film.flv?session=1";
  engine.put(first_url, file);
  start();
  SocketPair first = play(first_url, 0, 4096);
  // Waits until the first player is really being served before the second one arrives.
  ASSERT_TRUE(eventually([&] { return engine.read_count() > 3; }));
  SocketPair second = play("http://origin/y/film.flv?session=2");
  bool eof = false;
  std::string got_first = read_all(first.client, &eof, 5000);
  EXPECT_TRUE(eof);
  EXPECT_LT(got_first.size(), file.size());
  std::string got_second = read_all(second.client, &eof, 20000);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(got_second == expected_header(file.size()) + file);
  // One movie, one download under the first address.
  engine.with([&](FakeEngine& e) {
    EXPECT_EQ(e.added.size(), 1u);
    // Every read uses the first address, even though the second player asked under another one.
    for (auto& r : e.reads) EXPECT_EQ(r.url, first_url);
    return 0;
  });
}

// Videos of two hosts share a cache file name; both arrive while the thread is between its
// hand-overs, so one pass hands both on. Each is added once and plays its own bytes.
TEST_F(GateTest, SameNameVideosRegisteredBeforeOnePassBothReachTheEngine) {
  // last_refresh_ starts at 0, so at tick 100000 the first pass calls get_status. Blocking that
  // call holds the thread there while both players register.
  TickClock clock(100000);  // the first pass refreshes the status
  const std::string one = "http://one.example/v/1.flv";
  const std::string two = "http://two.example/v/1.flv";
  // Both addresses hash the same "/v/1.flv", so they share a cache file name while having
  // different keys.
  ASSERT_EQ(orvo::cache_file_name(one), orvo::cache_file_name(two));
  const std::string film_one = flv(100, 40, 997, 1), film_two = flv(100, 40, 997, 2);
  engine.put(one, film_one);
  engine.put(two, film_two);
  engine.block_status();
  start();
  // The thread must be inside get_status before the two players register, so one pass finds both
  // of them pending.
  ASSERT_TRUE(eventually([&] { return engine.with([](FakeEngine& e) { return e.status_in_progress == 1; }); }));
  SocketPair p2 = play(two);
  SocketPair p1 = play(one);
  engine.release_status();
  bool eof = false;
  EXPECT_TRUE(read_all(p1.client, &eof) == expected_header(film_one.size()) + film_one);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(read_all(p2.client, &eof) == expected_header(film_two.size()) + film_two);
  EXPECT_TRUE(eof);
  engine.with([&](FakeEngine& e) {
    std::multiset<std::string> added;
    for (auto& [address, name] : e.added) {
      added.insert(address);
      EXPECT_EQ(name, orvo::cache_file_name(one));
    }
    EXPECT_EQ(added, (std::multiset<std::string>{one, two}));
    return 0;
  });
}

// Closing the client makes the server remove the download once and then forget the movie.
TEST_F(GateTest, PlayerLeavingRemovesTheDownloadAndTheMovie) {
  std::string url = "http://origin/v/leave.flv";
  engine.put(url, flv(100, 8000));
  start();
  SocketPair p = play(url, 0, 4096);
  ASSERT_TRUE(eventually([&] { return engine.read_count() > 3; }));
  ::close(p.client);
  clients.clear();
  EXPECT_TRUE(eventually([&] { return engine.removed_count(url) == 1; }));
  EXPECT_TRUE(eventually([&] { return gate->movie_count() == 0; }));
}

TEST_F(GateTest, ANumberThatIsNoLongerThePlayersSocketIsDroppedNotClosed) {
  std::string url = "http://origin/v/stale.flv";
  engine.put(url, flv(100, 8000));
  // With the length unknown, no byte is sent. The connection stays until the number has been
  // reused.
  engine.set_length(url, 0);  // hold the connection until the number has changed hands
  start();
  SocketPair p = play(url);
  // The socket's number now names another file.
  int null_fd = ::open("/dev/null", O_RDONLY);
  // dup2 reuses the server socket's number for a non-socket file, so the gate's descriptor now
  // names something it does not own.
  ASSERT_EQ(::dup2(null_fd, p.server), p.server);
  ::close(null_fd);
  int other = p.server;
  // A known length makes the server try to send. It must then give up on the connection and remove
  // the download, without closing the number.
  engine.set_length(url, 10000000);
  EXPECT_TRUE(eventually([&] { return engine.removed_count(url) == 1; }));
  // F_GETFD returns -1 only if the number had been closed.
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "the server closed a number it no longer owned";
  ::close(other);
}

// The tick stays frozen at 100000 while the player, which never reads, fills its 4 KiB buffers.
// Every refused send therefore happens at 100000, so 106000 is exactly 6000 ms of stall and 106001
// is one more.
TEST_F(GateTest, StallOf6000MsIsToleratedAndOf6001MsIsNot) {
  TickClock clock(100000);
  std::string url = "http://origin/v/stall.flv";
  engine.put(url, flv(100, 8000));
  start();
  play(url, 0, 4096);
  // Thirty reads in a row at one offset show that the server keeps retrying the same data after
  // refused sends.
  ASSERT_TRUE(eventually([&] { return engine.stuck(url, 30); }, 10000));
  clock.set(106000);
  size_t reads = engine.read_count();
  // Thirty more reads at tick 106000 prove that passes went on, so the connection really was kept
  // at the limit.
  ASSERT_TRUE(eventually([&] { return engine.read_count() > reads + 30; }));
  EXPECT_EQ(engine.removed_count(url), 0u);
  EXPECT_EQ(gate->connection_count(), 1u);
  clock.set(106001);
  EXPECT_TRUE(eventually([&] { return engine.removed_count(url) == 1; }));
  EXPECT_EQ(gate->connection_count(), 0u);
}

// Index 2 closes b, which is second of the three in both arrival order and key order. Index 0 then
// closes every movie that is left.
TEST_F(GateTest, CloseIndexSecondMovieThenAll) {
  TickClock clock(100000);
  std::string a = "http://o/x/a.flv", b = "http://o/x/b.flv", c = "http://o/x/c.flv";
  for (auto& u : {a, b, c}) engine.put(u, flv(100, 8000));
  start();
  SocketPair pa = play(a, 0, 4096), pb = play(b, 0, 4096), pc = play(c, 0, 4096);
  ASSERT_TRUE(eventually([&] { return engine.stuck(a, 5) && engine.stuck(b, 5) && engine.stuck(c, 5); }, 10000));
  gate->set_close_index(2);
  EXPECT_TRUE(eventually([&] { return engine.removed_count(b) == 1 && gate->movie_count() == 2; }));
  EXPECT_EQ(gate->connection_count(), 2u);
  EXPECT_EQ(engine.removed_count(a) + engine.removed_count(c), 0u);
  bool eof = false;
  read_all(pb.client, &eof, 5000);
  EXPECT_TRUE(eof);

  gate->set_close_index(0);
  EXPECT_TRUE(eventually([&] { return engine.removed_count(a) == 1 && engine.removed_count(c) == 1; }));
  EXPECT_EQ(gate->movie_count(), 0u);
  for (int fd : {pa.client, pc.client}) {
    read_all(fd, &eof, 5000);
    EXPECT_TRUE(eof);
  }
}

// Refreshes happen only when the tick is at least 1000 past the last one. From 0, tick 500 does
// nothing and 1000 refreshes; 1999 does nothing and 2000 refreshes again.
TEST_F(GateTest, StatusIsRefreshedAtMostOnceASecond) {
  TickClock clock(500);
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine.status_count(), 0);
  clock.set(1000);
  ASSERT_TRUE(eventually([&] { return engine.status_count() == 1; }));
  clock.set(1999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine.status_count(), 1);
  clock.set(2000);
  ASSERT_TRUE(eventually([&] { return engine.status_count() == 2; }));
  status s{};
  gate->get_status(&s);
  // get_status answers from the block refreshed by the thread. After two refreshes the engine's
  // counter is 2.
  EXPECT_EQ(s.http_accelerator_count, 2u);
}

// A socket of -1 creates no movie and makes no engine call.
TEST_F(GateTest, RequestWithoutSocketIsIgnored) {
  start();
  gate->on_request(-1, "http://o/x/a.flv", 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(gate->movie_count(), 0u);
  EXPECT_TRUE(engine.with([](FakeEngine& e) { return e.added.empty(); }));
}

// Start registers with the proxy, then maps the engine's address and port. Stop removes the
// mapping, then stops the proxy and drops the mapper. A start while active, or after stop, starts
// nothing.
TEST_F(GateTest, StartAndStopInOrder) {
  start();
  EXPECT_TRUE(gate->active());
  EXPECT_EQ(engine.starts, 1);
  EXPECT_EQ(engine.folder, folder + "/");
  EXPECT_EQ(proxy.obs.load(), static_cast<proxy_base::observer*>(gate));
  gate->start(&engine, &proxy, (folder + "/").c_str(), folder.c_str());  // already active
  EXPECT_EQ(engine.starts, 1);
  gate->stop();
  EXPECT_FALSE(gate->active());
  EXPECT_EQ(events.get(), (std::vector<std::string>{"proxy add_observer", "start 192.168.1.5 35681",
                                                    "remove", "proxy stop"}));
  EXPECT_TRUE(events.destroyed);
  gate->set_disk_folder("/nowhere");  // no trimmer any more: nothing happens
  gate->start(&engine, &proxy, (folder + "/").c_str(), folder.c_str());
  EXPECT_EQ(engine.starts, 1);
}

// An empty folder leaves the gate inactive, with no engine start and no proxy or mapper call.
TEST_F(GateTest, EmptyFolderStartsNothing) {
  stream_gate::options o;
  o.mapper = std::make_unique<RecordingMapper>(&events);
  gate = stream_gate::create(std::move(o));
  gate->start(&engine, &proxy, "", "");
  EXPECT_FALSE(gate->active());
  EXPECT_EQ(engine.starts, 0);
  EXPECT_TRUE(events.get().empty());
}

// destroy alone also stops the proxy once, drops the mapper and closes the player's socket.
TEST_F(GateTest, DestroyWithoutStopEndsTheThreadAndClosesPlayers) {
  std::string url = "http://origin/v/d.flv";
  engine.put(url, flv(100, 8000));
  start();
  SocketPair p = play(url, 0, 4096);
  ASSERT_TRUE(eventually([&] { return engine.read_count() > 3; }));
  gate->destroy();
  gate = nullptr;
  EXPECT_EQ(proxy.stops.load(), 1);
  EXPECT_TRUE(events.destroyed);
  bool eof = false;
  read_all(p.client, &eof, 5000);
  EXPECT_TRUE(eof);
}

// add_download blocks the thread past destroy's 500 ms wait. destroy must still return promptly,
// leaving the thread to hold the object, so the mapper lives on until the thread ends.
TEST_F(GateTest, DestroyWhileTheEngineBlocksLeavesTheThreadItsState) {
  engine.block_adds();
  start();
  play("http://origin/v/slow.flv");
  ASSERT_TRUE(eventually([&] { return engine.with([](FakeEngine& e) { return e.calls_in_progress == 1; }); }));
  auto t0 = std::chrono::steady_clock::now();
  gate->destroy();
  gate = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(events.destroyed);  // the thread still runs
  // Engine calls made after this point would show that the thread used the engine after the stop
  // flag.
  int calls = engine.calls.load();
  engine.release_add();
  // The thread ends by itself, calls the engine no more and frees the server (LeakSanitizer
  // checks the last part at exit).
  ASSERT_TRUE(eventually([&] { return events.destroyed.load(); }));
  EXPECT_EQ(proxy.stops.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(engine.calls.load(), calls);
}

TEST_F(GateTest, TrimsTheCacheAtStartWithTheTrimmerLibrary) {
  struct statvfs vfs;
  ASSERT_EQ(statvfs(folder.c_str(), &vfs), 0);
  // The files below add up to about 1.6 GiB. Without 600 MiB free, the test is skipped.
  if (uint64_t(vfs.f_bavail) * vfs.f_frsize < 600ull * 1024 * 1024) GTEST_SKIP() << "too little free space";
  auto make = [&](const std::string& name, uint64_t mib) {
    std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(mib << 20)), 0);
    ::close(fd);
    // The pauses give the files distinct, increasing times, so the first file is the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  };
  auto exists = [&](const std::string& name) {
    struct stat st;
    return ::stat((folder + "/" + name).c_str(), &st) == 0;
  };
  // The test expects the old 1000 MiB .flv file and the six 8 MiB .flv files to be removed at
  // start. The younger .flv.core.tmp file and the text file must stay.
  std::string old_big = std::string(32, 'a') + ".flv", young_big = std::string(32, 'b') + ".flv.core.tmp";
  make(old_big, 1000);
  make(young_big, 552);
  for (int i = 0; i < 6; ++i) make(std::string(31, 'c') + char('0' + i) + ".flv", 8);
  make("notes.txt", 1);
  start("DiskWarden.dll");
  EXPECT_EQ(engine.starts, 1);
  EXPECT_FALSE(exists(old_big));
  EXPECT_TRUE(exists(young_big));
  EXPECT_TRUE(exists("notes.txt"));
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(exists(std::string(31, 'c') + char('0' + i) + ".flv"));
}

}  // namespace
