// The engine's side of the peer protocol: datagrams handed to its owners, and the heartbeat's
// tracker and LAN messages, on an engine that is not started (ticks set by the test, sends
// recorded).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cache_fixture.h"
#include "core.h"
#include "fixture_process.h"
#include "peer_harness.h"
#include "servers.h"

namespace core_testing {
namespace {

using namespace peer_protocol;

struct peer_engine {
  peer_engine() {
    engine.set_data_vault(&records.vault);
    engine.node().socket = &socket;
    engine.node().self = make_info(0x0E0E0E0E, "10.1.0.1", 35681);
  }
  ~peer_engine() {
    // Shutdown runs while the socket is still attached; the pointer is then cleared so the
    // engine's own destruction finds no socket.
    engine.shutdown();
    engine.node().socket = nullptr;
  }
  void deliver(const std::vector<uint8_t>& d, const char* from = "127.0.0.1", uint16_t port = 4000) {
    engine.on_datagram(reinterpret_cast<const char*>(d.data()), int(d.size()), ip_of(from),
                       port_of(port));
  }
  // The heartbeat at tick t.
  void tick(uint32_t t) {
    // Set one below t just before engine_tick, so that the heartbeat run is the one at tick t.
    engine.node().tick = t - 1;
    engine.engine_tick();
  }
  void use_trackers(std::vector<uint8_t> groups) {
    tracker_table table;
    table.count = uint8_t(groups.size());
    for (size_t i = 0; i < groups.size(); ++i)
      table.entries[i] = {ip_of("127.0.0.9"), port_of(uint16_t(7000 + i)), groups[i]};
    engine.node().index.set_trackers(table);
  }
  std::vector<sent_datagram> sent(uint8_t type) { return socket.of_type(type); }

  cache_records records;  // frees what the cache scan registered
  recording_socket socket;
  core engine;
};

// A valid query body under types the engine does not handle, plus a zero-length datagram, must
// send nothing and add no upload peer or pool entry.
TEST(EnginePeers, UnhandledTypesChangeNothing) {
  peer_engine e;
  query_resource_body q;
  q.asker = make_info(0x01010101);
  auto query = datagram_of(kQueryResource, q);
  for (int type : {0, 1, 2, 17, 128, 254, 255}) {
    auto d = query;
    // Only the type byte changes, so the type alone decides whether the body is handled.
    d[0] = uint8_t(type);
    e.deliver(d);
  }
  e.deliver({});
  EXPECT_TRUE(e.socket.sent.empty());
  EXPECT_EQ(e.engine.upload().peer_count(), 0u);
  EXPECT_EQ(e.engine.pool().size(), 0u);
}

// Jobs a and b share rid r and c has another rid, so one reply to a query for r reaches a and b
// only.
TEST(EnginePeers, OneReplyReachesEveryDownloadOfItsRid) {
  nginx_server nginx;
  ASSERT_TRUE(make_random_file(nginx.root.path() + "/v/p/clip.flv", 300000, 3));
  peer_engine e;
  const rid r = make_rid(0x12121212);
  const std::string a = nginx.url("/v/p/clip.flv?one"), b = nginx.url("/v/p/clip.flv?two");
  const std::string c = nginx.url("/v/p/clip.flv?other");
  for (const std::string& address : {a, b, c}) {
    // The local name comes from the address's last three characters: "?one" gives "xone.flv" and
    // "?other" gives "xher.flv".
    e.engine.add_download(address.c_str(), ("x" + address.substr(address.size() - 3) + ".flv").c_str());
    auto job = e.engine.find_job(address);
    ASSERT_TRUE(job && job->file_length() == 300000u) << address;
    p2p& source = job->peer_source();
    source.set_rid(address == c ? make_rid(0x34343434) : r);
    source.set_source(address, 300000);
    source.start(0, 0, 1, e.engine.node().now());
  }
  resource_reply_body reply;
  reply.resource = r;
  reply.has = true;
  reply.holder = make_info(0x48484848, "127.0.0.1", 4000);
  // The holder is pooled and queried for r first, so that the reply answers an open query.
  e.engine.pool().add_candidate(reply.holder, ip_of("127.0.0.1"), port_of(4000));
  ASSERT_TRUE(e.engine.pool().query_candidate(*e.engine.pool().find(0x48484848), r, 0));
  e.deliver(datagram_of(kResourceReply, reply));
  EXPECT_EQ(e.engine.find_job(a)->peer_source().download_peer_count(), 1u);
  EXPECT_EQ(e.engine.find_job(b)->peer_source().download_peer_count(), 1u);
  EXPECT_EQ(e.engine.find_job(c)->peer_source().download_peer_count(), 0u);
  // One piece request per job that took the holder as a download peer.
  EXPECT_EQ(e.sent(kPieceRequest).size(), 2u);
  // The query is answered: the same reply again is nobody's answer.
  e.deliver(datagram_of(kResourceReply, reply));
  EXPECT_EQ(e.sent(kPieceRequest).size(), 2u);

  // An inactive source hears nothing.
  e.engine.find_job(b)->peer_source().stop();
  // The leave id is built from the holder 0x48484848. Active a drops the holder, while b, stopped
  // before the leave, keeps its count of 1.
  id_body leave;
  make_id(leave.id, 0x48484848, 0x77);
  e.deliver(datagram_of(kUploadStop, leave));
  EXPECT_EQ(e.engine.find_job(a)->peer_source().download_peer_count(), 0u);
  EXPECT_EQ(e.engine.find_job(b)->peer_source().download_peer_count(), 1u);
}

// A host that knows a rid replies unasked and sends the pieces of a whole unit: it becomes no
// download peer, is sent nothing, and none of its bytes are stored or read.
TEST(EnginePeers, AnUnaskedReplyAndItsPiecesChangeNothing) {
  nginx_server nginx;
  ASSERT_TRUE(make_random_file(nginx.root.path() + "/v/p/clip.flv", 300000, 3));
  peer_engine e;
  const rid r = make_rid(0x12121212);
  const std::string address = nginx.url("/v/p/clip.flv");
  e.engine.add_download(address.c_str(), "clip.flv");
  auto job = e.engine.find_job(address);
  ASSERT_TRUE(job && job->file_length() == 300000u);
  p2p& source = job->peer_source();
  source.set_rid(r);
  source.set_source(address, 300000);
  // With the scheduler's sink attached, any accepted piece would reach segment 0 and the read
  // below.
  source.set_sink(&job->sched().peer_sink());
  source.start(0, 0, 1, e.engine.node().now());
  const uint32_t holder = 0x48484848;

  resource_reply_body reply;
  reply.resource = r;
  reply.has = true;
  reply.holder = make_info(holder, "127.0.0.1", 4000);
  reply.tick = e.engine.node().now();
  e.deliver(datagram_of(kResourceReply, reply));
  for (uint32_t index = 0; index < 128; ++index) {
    piece_data_body piece;
    piece.resource = r;
    make_id(piece.sender, holder, 0x77);
    // Two pieces share each sequence number: indices 0 and 1 carry 1, and 126 and 127 carry 64.
    // The 128 pieces of 1024 bytes make 131072 bytes.
    piece.sequence = 1 + index / 2;
    piece.index = index;
    piece.length = 1024;
    std::fill(piece.data, piece.data + 1024, uint8_t(0xEE));
    e.deliver(datagram_of(kPieceData, piece));
  }
  EXPECT_EQ(source.download_peer_count(), 0u);
  EXPECT_EQ(source.window().got, 0u);
  EXPECT_EQ(job->sched().segment(0).done_count.load(), 0u);
  char buffer[1024];
  EXPECT_EQ(e.engine.read(address.c_str(), 0, 0, buffer, int(sizeof buffer), 0), 0);
  // No datagram of any type may go to the holder's address.
  for (const auto& d : e.socket.sent)
    EXPECT_FALSE(d.ip == ip_of("127.0.0.1") && d.port_word == port_of(4000)) << int(d.type());
  EXPECT_TRUE(e.sent(kPieceRequest).empty());
  EXPECT_TRUE(e.sent(kQueryResource).empty());
}

// Both files are registered with the records before the scan starts, and the scan is polled for up
// to 1000 × 10 ms.
TEST(EnginePeers, TrackersHearOfOneCachedFilePerSecondOnceTheirListIsThere) {
  temp_folder cache;
  ASSERT_TRUE(make_random_file(cache.path() + "/a.flv", 5000, 1));
  ASSERT_TRUE(make_random_file(cache.path() + "/b.flv", 6000, 2));
  peer_engine e;
  e.records.track("a.flv");
  e.records.track("b.flv");
  e.engine.files().start(cache.path() + "/");
  for (int i = 0; i < 1000 && !e.engine.files().scan_finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(e.engine.files().paths().size(), 2u);

  e.tick(1000);  // no tracker list yet: nothing sent, nothing stamped
  EXPECT_TRUE(e.sent(kResourceAnnounce).empty());
  e.use_trackers({0, 0});
  // With trackers {0, 0}, tick 2000 sends a.flv to both trackers and tick 3000 sends b.flv to
  // both; tick 4000 sends nothing, so the total is four.
  e.tick(2000);
  e.tick(3000);
  e.tick(4000);
  auto announced = e.sent(kResourceAnnounce);
  ASSERT_EQ(announced.size(), 4u);  // a.flv to both trackers, then b.flv, then nothing
  auto first = announced[0].body<id_peer_body>(), second = announced[2].body<id_peer_body>();
  EXPECT_EQ(first.resource.word(), e.engine.files().file_at(cache.path() + "/a.flv")->id().word());
  EXPECT_EQ(second.resource.word(), e.engine.files().file_at(cache.path() + "/b.flv")->id().word());
  EXPECT_EQ(first.peer.id_word(), 0x0E0E0E0Eu);
  // The second datagram is a.flv going to the second tracker, at port 7001.
  EXPECT_EQ(announced[1].port_word, port_of(7001));

  // At tick 1801000 nothing is re-announced. At tick 1802000, 1800000 ticks after tick 2000, one
  // file goes again to both trackers, making six.
  e.tick(2000 + 1799000);
  EXPECT_EQ(e.sent(kResourceAnnounce).size(), 4u);
  e.tick(2000 + 1800000);
  EXPECT_EQ(e.sent(kResourceAnnounce).size(), 6u);
}

TEST(EnginePeers, TrackerGroupsKeepAlivesAndLanGreetings) {
  peer_engine e;
  e.use_trackers({0, 3});
  id_peer_body b;
  b.resource = make_rid(9);
  // With groups {0, 3}, rid 9 reaches both trackers and rid 10 only one, as the returned counts
  // show.
  EXPECT_EQ(e.engine.node().send_to_trackers(kFindPeers, b, &b.resource), 2);
  b.resource = make_rid(10);
  EXPECT_EQ(e.engine.node().send_to_trackers(kFindPeers, b, &b.resource), 1);

  // Cleared so the counts below hold only the heartbeat's sends.
  e.socket.sent.clear();
  e.tick(11000);
  // Tick 11000 sends no keepalive. Tick 20000 sends one to each tracker, and each carries the
  // engine's own id.
  EXPECT_TRUE(e.sent(kTrackerKeepalive).empty());
  e.tick(20000);
  auto alive = e.sent(kTrackerKeepalive);
  ASSERT_EQ(alive.size(), 2u);
  EXPECT_EQ(alive[1].port_word, port_of(7001));
  EXPECT_EQ(alive[0].body<peer_body>().peer.id_word(), 0x0E0E0E0Eu);

  // One greeting per own address that has a broadcast address, from its port.
  node_context& node = e.engine.node();
  node.self.count = 2;
  node.self.addresses[1] = {ip_of("10.9.0.7"), port_of(35681)};
  node.broadcasts[0] = ip_of("10.1.255.255");
  node.broadcasts[1] = 0;
  e.tick(180000);
  auto hello = e.sent(kLanHello);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].ip, ip_of("10.1.255.255"));
  EXPECT_EQ(hello[0].port_word, port_of(35681));
  EXPECT_TRUE(hello[0].broadcast);
  EXPECT_EQ(hello[0].body<peer_body>().peer.count, 2);
  // Without any broadcast address, tick 360000 adds no greeting, so the recorded count stays at 1.
  node.broadcasts[0] = 0;
  e.tick(360000);
  EXPECT_EQ(e.sent(kLanHello).size(), 1u);
}

}  // namespace
}  // namespace core_testing
