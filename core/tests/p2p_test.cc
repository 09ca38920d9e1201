// A download's peer source and its download peers, driven by datagrams and ticks on a node whose
// socket records what would be sent.
#include <gtest/gtest.h>

#include <cmath>

#include "peer_harness.h"
#include "peers/backup.h"
#include "peers/p2p.h"

namespace core_testing {
namespace {

using namespace peer_protocol;

// The scheduler's side: every unit offered, with the answer to give.
struct recording_sink : downloader::recv_handler {
  // Records each unit the source hands over and returns answer; the refusal test shows that a
  // false answer leaves the source inactive once its window is delivered.
  bool on_data(uint32_t low, uint32_t high, const uint8_t* unit, bool release, int) override {
    // The offset comes back from its two 32-bit halves: high 0 and low 131072 give 131072.
    offsets.push_back((uint64_t(high) << 32) | low);
    // Copies a whole window's bytes, so the unit pointer must cover piece_window::kBytes bytes.
    units.emplace_back(unit, unit + piece_window::kBytes);
    releases.push_back(release);
    return answer;
  }
  void reset_segment(uint32_t, uint32_t, uint8_t) override {}
  // Starts out accepting every unit; a test sets it to false to refuse.
  bool answer = true;
  std::vector<uint64_t> offsets;
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> releases;
};

// The holder id word that every helper uses unless a test passes another.
constexpr uint32_t kHolder = 0x48484848;
const rid kRid = make_rid(0x11111111);

class P2p : public ::testing::Test {
 protected:
  // Four windows of video by default; tests that need other lengths call setup again.
  void SetUp() override { setup(4 * piece_window::kBytes); }

  void setup(uint64_t length) {
    // The video is made first, so that piece() can cut its payloads from the same bytes the source
    // is told the length of.
    video = video_bytes(size_t(length));
    source.attach(&tn.node);
    source.set_backup(&pool);
    source.set_rid(kRid);
    source.set_source("http://h/v/a.flv", int64_t(length));
    source.set_sink(&sink);
  }

  // The 64-bit offset is split into the low and high words that start takes.
  void start_at(uint64_t offset) { source.start(uint32_t(offset), uint32_t(offset >> 32), 1, tn.now()); }

  void deliver(const std::vector<uint8_t>& d, const char* from = "127.0.0.1", uint16_t port = 4000) {
    // The datagram's first byte is its type, which p2p_dispatch takes as its own argument.
    source.p2p_dispatch(d[0], d.data(), int(d.size()), ip_of(from), port_of(port));
  }

  // Passing tn.now() as echoed makes a round trip of 0, which the pacing test turns into a 160 ms
  // time-out.
  std::vector<uint8_t> reply(uint32_t holder, bool has = true, uint32_t echoed = 0, rid r = kRid) {
    resource_reply_body b;
    b.resource = r;
    b.has = has;
    b.holder = make_info(holder, "127.0.0.1", 4000);
    b.tick = echoed;
    return datagram_of(kResourceReply, b);
  }

  // The default length is what is left of the video from the piece's start, at most kPieceSize:
  // with 3 * 131072 + 100 bytes, piece 384 starts at 393216 and gets 100 bytes.
  std::vector<uint8_t> piece(uint32_t index, int length = -1, uint32_t sender = kHolder,
                             uint32_t sequence = 1, rid r = kRid) {
    piece_data_body b;
    b.resource = r;
    make_id(b.sender, sender, 0x77);
    b.sequence = sequence;
    b.index = index;
    const uint64_t at = uint64_t(index) * kPieceSize;
    if (length < 0) length = int(std::min<uint64_t>(kPieceSize, video.size() - at));
    b.length = uint16_t(length);
    // Bytes past the video's end are zeros, which is how a given length can make an over-long tail
    // piece.
    for (int i = 0; i < length; ++i) b.data[i] = at + i < video.size() ? video[at + i] : 0;
    return datagram_of(kPieceData, b);
  }

  std::vector<uint8_t> id_message(uint8_t type, uint32_t word) {
    id_body b;
    make_id(b.id, word, 0x77);
    return datagram_of(type, b);
  }

  // The pool asks the holder at the address, as its hand-out does.
  void ask(uint32_t holder = kHolder, const char* at = "127.0.0.1", uint16_t port = 4000) {
    // The candidate has to be in the pool before find and query_candidate can reach it.
    pool.add_candidate(make_info(holder), ip_of(at), port_of(port));
    backup_peer* candidate = pool.find(holder);
    ASSERT_NE(candidate, nullptr);
    // Clearing last_query lets the same holder be asked again in one test, as admit does more than
    // once.
    candidate->last_query = 0;  // may be asked again at once
    // The pool's query is what makes a later reply from this address count as an answer (see
    // OnlyAnAnswerToThePoolsQueryMakesAPeer).
    ASSERT_TRUE(pool.query_candidate(*candidate, kRid, 0));
  }

  // The holder, asked, becomes a download peer at 127.0.0.1:4000.
  void admit(uint32_t holder = kHolder) {
    ask(holder);
    deliver(reply(holder, true, tn.now()));
  }

  // Every piece of the window from the holder.
  void fill_window() {
    // first and count are copied before the loop because w is a reference and the window moves on
    // once its last piece lands.
    const piece_window& w = source.window();
    const uint32_t first = w.first, count = w.count;
    for (uint32_t i = first; i < first + count; ++i) deliver(piece(i));
  }

  test_node tn;
  memory_stream files;
  // Declared after tn and files, so both exist when the pool is built from their addresses.
  backup pool{&tn.node, &files};
  recording_sink sink;
  // Declared after pool and sink, which setup hands to it.
  p2p source;
  std::vector<uint8_t> video;
};

TEST_F(P2p, AWindowDeliversItsUnitAndMovesOnEvenWhenRefused) {
  start_at(0);
  admit();
  ASSERT_EQ(source.download_peer_count(), 1u);
  auto requests = tn.socket.of_type(kPieceRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].ip, ip_of("127.0.0.1"));
  EXPECT_EQ(requests[0].port_word, port_of(4000));

  // A window is 128 pieces of 1024 bytes, so one full window is the 131072-byte unit checked
  // below.
  fill_window();
  ASSERT_EQ(sink.offsets, std::vector<uint64_t>{0});
  EXPECT_FALSE(sink.releases[0]);
  EXPECT_EQ(sink.units[0], std::vector<uint8_t>(video.begin(), video.begin() + 131072));
  // After delivery the window moves to the next unit: offset 131072, first piece 128.
  EXPECT_EQ(source.window_offset(), 131072u);
  EXPECT_EQ(source.window().first, 128u);
  EXPECT_TRUE(source.active());

  // A refused unit still goes to the sink, but the source stops afterwards.
  sink.answer = false;
  fill_window();
  ASSERT_EQ(sink.offsets.size(), 2u);
  EXPECT_EQ(sink.offsets[1], 131072u);
  EXPECT_FALSE(source.active());
}

TEST_F(P2p, StartedAgainAtItsOwnWindowItKeepsItsPieces) {
  start_at(0);
  admit();
  for (uint32_t i = 0; i < 5; ++i) deliver(piece(i));
  // Starting again at the same offset while active keeps the five pieces; another offset clears
  // them.
  start_at(0);
  EXPECT_EQ(source.window().got, 5u);
  start_at(131072);
  EXPECT_EQ(source.window().got, 0u);
  source.stop();
  // After stop, a start at 131072 makes a new window at piece 128.
  start_at(131072);  // not active: a fresh window
  EXPECT_EQ(source.window().first, 128u);
  EXPECT_EQ(source.window().got, 0u);
}

TEST_F(P2p, TheLastWindowHoldsOnlyTheVideosTail) {
  // 9449529 bytes; the last window starts at 72 * 131072 = 9437184, whose first piece is 9437184 /
  // 1024 = 9216.
  setup(9449529);
  start_at(72 * 131072);
  EXPECT_EQ(source.window().first, 9216u);
  // 9449529 - 9437184 = 12345 bytes, which need 13 pieces, the last one short.
  EXPECT_EQ(source.window().count, 13u);
  admit();
  fill_window();
  ASSERT_EQ(sink.offsets, std::vector<uint64_t>{9437184});
  EXPECT_TRUE(std::equal(video.begin() + 9437184, video.end(), sink.units[0].begin()));
  EXPECT_FALSE(source.active());
  // No piece past the video's end was ever asked for.
  for (const auto& r : tn.socket.of_type(kPieceRequest)) {
    auto b = r.body<piece_request_body>();
    // The last piece index is 9216 + 12 = 9228.
    for (int i = 0; i < b.count; ++i) EXPECT_LE(b.pieces[i], 9228u);
  }
}

TEST_F(P2p, APieceIsTakenOnlyFromItsPeerForAnOpenSlotWithItsExactLength) {
  setup(3 * 131072 + 100);
  const struct {
    const char* name;
    uint64_t window;
    std::vector<uint8_t> datagram;
    const char* from;
    uint16_t port;
    bool stored;
  } cases[] = {
      {"from the peer", 0, piece(5), "127.0.0.1", 4000, true},
      {"an id that is no download peer", 0, piece(5, -1, 0x99999999), "127.0.0.1", 4000, false},
      {"another address", 0, piece(5), "127.0.0.2", 4000, false},
      {"another port", 0, piece(5), "127.0.0.1", 4001, false},
      {"outside the window", 0, piece(128), "127.0.0.1", 4000, false},
      {"another rid", 0, piece(5, -1, kHolder, 1, make_rid(0x22222222)), "127.0.0.1", 4000, false},
      {"short", 0, piece(5, 1023), "127.0.0.1", 4000, false},
      {"empty", 0, piece(5, 0), "127.0.0.1", 4000, false},
      {"the tail", 3 * 131072, piece(384), "127.0.0.1", 4000, true},
      {"a full piece at the tail", 3 * 131072, piece(384, 1024), "127.0.0.1", 4000, false},
  };
  // Asked once: every fresh source below admits the holder through this same pool query.
  ask();
  for (const auto& c : cases) {
    // A new source for each case, so nothing one case stores can carry into the next.
    p2p fresh;
    fresh.attach(&tn.node);
    fresh.set_backup(&pool);
    fresh.set_rid(kRid);
    fresh.set_source("x", int64_t(video.size()));
    fresh.start(uint32_t(c.window), 0, 1, tn.now());
    auto r = reply(kHolder, true, tn.now());
    fresh.p2p_dispatch(kResourceReply, r.data(), int(r.size()), ip_of("127.0.0.1"), port_of(4000));
    fresh.p2p_dispatch(kPieceData, c.datagram.data(), int(c.datagram.size()), ip_of(c.from),
                       port_of(c.port));
    // The tail completes its window, which then moves on.
    const bool stored = fresh.window().got == 1 || fresh.window_offset() != c.window;
    EXPECT_EQ(stored, c.stored) << c.name;
  }

  // A piece already got keeps its first bytes.
  start_at(0);
  admit();
  deliver(piece(7));
  auto forged = piece(7);
  // The payload is the datagram's last 1024 bytes, overwritten here so that a second copy of piece
  // 7 differs from the first.
  std::fill(forged.end() - 1024, forged.end(), uint8_t(0xEE));
  deliver(forged);
  EXPECT_EQ(source.window().got, 1u);
  // Piece 7 sits at 7 * 1024 in the window buffer; its first copy stays.
  EXPECT_EQ(source.window().buffer[7 * 1024], video[7 * 1024]);
}

TEST(P2pPacing, RoundTripEstimate) {
  request_pacing pace;
  // From 100 each round moves a fifth of the way toward the sample (80, 64, 51), stopping at 50;
  // the time-out is twice the estimate.
  const uint32_t estimates[] = {80, 64, 51, 50, 50};
  const uint32_t timeouts[] = {160, 128, 102, 100, 100};
  for (int i = 0; i < 5; ++i) {
    rtt_update(pace, 0);
    EXPECT_EQ(pace.estimate, estimates[i]) << i;
    EXPECT_EQ(pace.timeout, timeouts[i]) << i;
  }
  request_pacing wild;
  // A sample clamped to 4000 gives (4 * 100 + 4000) / 5 = 880, time-out 1760.
  rtt_update(wild, 4000000);  // a forged echo counts as 4000
  EXPECT_EQ(wild.estimate, 880u);
  EXPECT_EQ(wild.timeout, 1760u);
  for (int i = 0; i < 20; ++i) rtt_update(wild, 4000000);
  // Repeated wild samples push the estimate up, but the time-out stops at 4000.
  EXPECT_EQ(wild.timeout, 4000u);
}

TEST(P2pPacing, RequestControl) {
  const struct {
    uint16_t slots, multiplier;
    float v;
    uint16_t slots_after, multiplier_after;
  } cases[] = {
      {16, 1, 1.2f, 20, 1},  // widen first (the caller caps at 16)
      {16, 4, 1.5f, 16, 2},  // then shorten the pause
      {16, 1, 0.5f, 8, 1},   // narrow
      {1, 5, 0.1f, 1, 6},    // one slot left: lengthen the pause
      {1, 9, 0.1f, 1, 10},   // never past 10
      {2, 1, 0.1f, 1, 1},    // at least one slot
  };
  for (const auto& c : cases) {
    request_pacing pace;
    pace.slots = c.slots;
    pace.multiplier = c.multiplier;
    apply_control(pace, c.v);
    EXPECT_EQ(pace.slots, c.slots_after) << c.v;
    EXPECT_EQ(pace.multiplier, c.multiplier_after) << c.v;
  }

  // The factor: 85 % delivered and rising, then steady (falling ratio), then nothing delivered.
  control_record r;
  EXPECT_NEAR(control_value(r, 85.0f), 1.4825f, 1e-5);
  EXPECT_NEAR(control_value(r, 85.0f), 0.37f, 1e-5);
  EXPECT_NEAR(control_value(r, 0.0f), (7.0f - 23.0f + (1.0f / 85.0f - 1.0f) * 70.0f) / 100.0f + 1.0f,
              1e-5);
  EXPECT_FLOAT_EQ(r.b, -100.0f);

  // Run from a tick: nothing within 500 ms of the last run.
  request_pacing pace;
  // A full delivery at 1000 widens the slots past 16.
  request_control(pace, 100.0f, 1000);
  EXPECT_GT(pace.slots, 16);
  const uint16_t slots = pace.slots;
  // 499 ms later nothing changes, even with nothing delivered.
  request_control(pace, 0.0f, 1499);
  EXPECT_EQ(pace.slots, slots);
}

TEST_F(P2p, RequestsFillSlotsWithAtMostTwoPiecesAndWaitForTheTimeOut) {
  // 3000 bytes make pieces 0 and 1 of 1024 bytes and piece 2 of 952.
  setup(3000);  // one window of 3 pieces
  start_at(0);
  admit();
  download_peer& p = *source.find_peer(kHolder);
  auto requests = tn.socket.of_type(kPieceRequest);
  ASSERT_EQ(requests.size(), 1u);
  auto first = requests[0].body<piece_request_body>();
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.count, 2);
  EXPECT_EQ(first.pieces[0], 0u);
  EXPECT_EQ(first.pieces[1], 1u);
  EXPECT_EQ(first.tick, tn.now());
  EXPECT_NEAR(first.progress, 0.0f, 1e-6);
  EXPECT_EQ(std::memcmp(first.sender, tn.node.self.node_id, 16), 0);

  p.send_piece_request();
  // With every piece requested, this call takes away a slot and sends nothing, leaving 15 of 16.
  p.send_piece_request();  // nothing left to pick: the slot goes, nothing is sent
  requests = tn.socket.of_type(kPieceRequest);
  ASSERT_EQ(requests.size(), 2u);
  auto second = requests[1].body<piece_request_body>();
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(second.pieces[0], 2u);
  EXPECT_EQ(p.slots.size(), 16u - 1u);

  // Not picked again before their time-out (the estimate's double: 160 ms after the reply's
  // round trip of 0).
  const uint32_t sent_at = tn.now();
  ASSERT_EQ(p.pace.timeout, 160u);
  // One millisecond short of the time-out, no piece is picked again.
  tn.at(sent_at + 159);
  p.send_piece_request();
  EXPECT_EQ(tn.socket.of_type(kPieceRequest).size(), 2u);
  tn.at(sent_at + 160);
  p.send_piece_request();
  ASSERT_EQ(tn.socket.of_type(kPieceRequest).size(), 3u);
  // At the time-out piece 0, the oldest request, is asked for again.
  EXPECT_EQ(tn.socket.of_type(kPieceRequest)[2].body<piece_request_body>().pieces[0], 0u);

  // Requests in flight past their time-out are erased as lost; fresh slots stay.
  const size_t before = p.slots.size();
  // At 1000 ms after the requests, every one in flight is past its 160 ms time-out.
  p.peer_tick(sent_at + 1000, true);
  size_t in_flight = 0;
  for (const auto& s : p.slots) in_flight += s.second.piece_count != 0;
  EXPECT_LT(p.slots.size(), before);
  EXPECT_LE(in_flight, 1u);  // at most the round the tick itself sent
}

TEST_F(P2p, ARefilledSlotMapTakesTheNextSequenceNumbers) {
  start_at(0);
  admit();
  download_peer& p = *source.find_peer(kHolder);
  // The first slots carry sequences 1 to 16.
  EXPECT_EQ(p.slots.begin()->first, 1u);
  EXPECT_EQ(p.slots.rbegin()->first, 16u);
  p.slots.clear();
  // Sequences keep counting after the map is emptied: the new request takes 17, not 1.
  p.send_piece_request();
  EXPECT_EQ(p.slots.begin()->first, 17u);
  EXPECT_EQ(tn.socket.of_type(kPieceRequest).back().body<piece_request_body>().sequence, 17u);

  // A piece of a request counts for the delivery and, once the request is whole, frees its slot
  // and sends the next request.
  const size_t sent = tn.socket.of_type(kPieceRequest).size();
  auto req = tn.socket.of_type(kPieceRequest).back().body<piece_request_body>();
  deliver(piece(req.pieces[0], -1, kHolder, 17));
  // One piece of a two-piece request frees nothing and sends nothing.
  EXPECT_EQ(tn.socket.of_type(kPieceRequest).size(), sent);
  deliver(piece(req.pieces[1], -1, kHolder, 17));
  EXPECT_EQ(p.slots.count(17), 0u);
  EXPECT_EQ(tn.socket.of_type(kPieceRequest).size(), sent + 1);
}

TEST_F(P2p, FindPeersGoesToEachPeerEvery3000Ms) {
  start_at(0);
  admit();
  // t0 is the next multiple of 20 after now, so the loop runs on 20 ms steps.
  const uint32_t t0 = (tn.now() / 20 + 1) * 20;
  auto finds = [&] { return tn.socket.of_type(kFindPeers).size(); };
  for (uint32_t t = t0; t <= t0 + 3000; t += 20) {
    tn.at(t);
    // Without fresh activity the peer would be dropped after 5000 ms, long before the second find.
    source.find_peer(kHolder)->last_activity = t;  // keep it alive
    source.tick(t);
  }
  // One find in the first 3000 ms; the next comes only at 3020.
  EXPECT_EQ(finds(), 1u);
  tn.at(t0 + 3020);
  source.tick(t0 + 3020);
  ASSERT_EQ(finds(), 2u);
  auto ask = tn.socket.of_type(kFindPeers)[1];
  EXPECT_EQ(ask.ip, ip_of("127.0.0.1"));
  EXPECT_EQ(ask.body<id_peer_body>().resource.word(), kRid.word());
}

TEST_F(P2p, StopsAfterSixSecondsWithoutAWindowAndDropsSilentPeers) {
  start_at(0);
  const uint32_t t0 = tn.now();
  source.tick(t0 + 5999);
  EXPECT_TRUE(source.active());
  // 6000 ms after start with no peer and no window delivered, the source stops.
  source.tick(t0 + 6000);
  EXPECT_FALSE(source.active());

  start_at(0);
  admit();
  const uint32_t heard = tn.now();
  tn.at(heard + 4999);
  source.tick(heard + 4999);
  EXPECT_EQ(source.download_peer_count(), 1u);
  EXPECT_TRUE(tn.socket.of_type(kDownloadStop).empty());
  tn.at(heard + 5000);
  // 5000 ms without hearing from the peer drops it and sends it a download stop.
  source.tick(heard + 5000);
  EXPECT_EQ(source.download_peer_count(), 0u);
  auto stops = tn.socket.of_type(kDownloadStop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].ip, ip_of("127.0.0.1"));
  EXPECT_EQ(stops[0].port_word, port_of(4000));
}

TEST_F(P2p, HandsOutOneAndAHalfCandidatesPerFreePeerPlace) {
  // 60 candidates, more than one and a half times the 30 peer places.
  for (uint32_t i = 0; i < 60; ++i)
    pool.add_candidate(make_info(0x50000000 + i), ip_of("127.0.0.3"), port_of(uint16_t(5000 + i)));
  start_at(0);
  source.tick(tn.now());
  EXPECT_EQ(tn.socket.of_type(kQueryResource).size(), 45u);  // (30 - 0) x 1.5
  admit();
  tn.at(tn.now() + 1000);
  tn.socket.sent.clear();
  source.tick(tn.now());
  // One place is taken: 29 x 1.5 = 43.5, rounded down to 43.
  EXPECT_EQ(tn.socket.of_type(kQueryResource).size(), 43u);  // (30 - 1) x 1.5
}

TEST_F(P2p, NoPeerFromAFullPoolItselfOrANo) {
  start_at(0);
  ask();
  // A reply naming this node itself, a "no" and a reply for another rid each leave no peer.
  deliver(reply(tn.node.id_word()));
  deliver(reply(kHolder, false));
  deliver(reply(kHolder, true, 0, make_rid(0x22222222)));
  EXPECT_EQ(source.download_peer_count(), 0u);
  for (uint32_t i = 0; i < 31; ++i) {
    ask(0x60000000 + i, "127.0.0.1", uint16_t(6000 + i));
    deliver(reply(0x60000000 + i), "127.0.0.1", uint16_t(6000 + i));
  }
  // Of 31 answering holders only 30 become peers: the 31st finds the list full.
  EXPECT_EQ(source.download_peer_count(), 30u);
  EXPECT_EQ(source.find_peer(0x60000000 + 30), nullptr);
  source.stop();
  ask(0x70000000);
  deliver(reply(0x70000000));
  // A stopped source admits no peer even on a proper answer.
  EXPECT_EQ(source.find_peer(0x70000000), nullptr);
}

// A reply is a holder's answer only to the pool's query for the rid that went to its address:
// any other makes no peer, and nothing goes to its sender because of it.
TEST_F(P2p, OnlyAnAnswerToThePoolsQueryMakesAPeer) {
  const struct {
    const char* name;
    uint32_t asked_holder;  // 0: nobody was asked
    const char* asked_at;
    uint16_t asked_port;
    uint32_t replying_holder;
    const char* from;
    uint16_t port;
    uint32_t after_ms;
    bool peer;
  } cases[] = {
      {"the answer", kHolder, "127.0.0.1", 4000, kHolder, "127.0.0.1", 4000, 0, true},
      {"late but in time", kHolder, "127.0.0.1", 4000, kHolder, "127.0.0.1", 4000, 4999, true},
      {"unasked", 0, nullptr, 0, kHolder, "127.0.0.1", 4000, 0, false},
      {"too late", kHolder, "127.0.0.1", 4000, kHolder, "127.0.0.1", 4000, 5000, false},
      {"the record of the holder asked elsewhere", kHolder, "127.0.0.5", 4000, kHolder,
       "127.0.0.1", 4000, 0, false},
      {"the holder's port, not the one asked", kHolder, "127.0.0.1", 4001, kHolder, "127.0.0.1",
       4000, 0, false},
      {"another holder's record from the address asked", 0x49494949, "127.0.0.1", 4000, kHolder,
       "127.0.0.1", 4000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_node node;
    memory_stream held;
    // Its own node and pool per case, so one case's query cannot serve another.
    backup candidates{&node.node, &held};
    p2p fresh;
    fresh.attach(&node.node);
    fresh.set_backup(&candidates);
    fresh.set_rid(kRid);
    fresh.set_source("x", int64_t(video.size()));
    fresh.start(0, 0, 1, node.now());
    if (c.asked_holder) {
      candidates.add_candidate(make_info(c.asked_holder), ip_of(c.asked_at), port_of(c.asked_port));
      ASSERT_TRUE(candidates.query_candidate(*candidates.find(c.asked_holder), kRid, 0));
    }
    // Time passes before the reply; 5000 ms after the query is already too late.
    node.at(node.now() + c.after_ms);
    node.socket.sent.clear();
    auto r = reply(c.replying_holder, true, node.now());
    fresh.p2p_dispatch(kResourceReply, r.data(), int(r.size()), ip_of(c.from), port_of(c.port));
    EXPECT_EQ(fresh.download_peer_count(), c.peer ? 1u : 0u);
    // Only an admitted peer gets something sent: its first piece request.
    EXPECT_EQ(node.socket.sent.size(), c.peer ? 1u : 0u);  // the first piece request
    // What the replier sends then is never taken.
    auto p = piece(0, -1, c.replying_holder);
    fresh.p2p_dispatch(kPieceData, p.data(), int(p.size()), ip_of(c.from), port_of(c.port));
    EXPECT_EQ(fresh.window().got, c.peer ? 1u : 0u);
  }
}

TEST_F(P2p, LeavesStopsAndRepliesActOnlyFromThePeersAddress) {
  start_at(0);
  admit();
  const size_t requests = tn.socket.of_type(kPieceRequest).size();
  // A reply for the peer from another address neither sends a request nor moves the peer.
  deliver(reply(kHolder, true, tn.now()), "127.0.0.2", 4000);
  EXPECT_EQ(tn.socket.of_type(kPieceRequest).size(), requests);
  EXPECT_EQ(source.find_peer(kHolder)->ip, ip_of("127.0.0.1"));
  for (uint8_t type : {kPeerLeave, kUploadStop}) {
    deliver(id_message(type, kHolder), "127.0.0.2", 4000);
    // Another address or another port, with the peer's own id, changes nothing.
    deliver(id_message(type, kHolder), "127.0.0.1", 4001);
    EXPECT_EQ(source.download_peer_count(), 1u) << int(type);
  }
  deliver(id_message(kUploadStop, kHolder));
  EXPECT_EQ(source.download_peer_count(), 0u);
  // An upload stop from the peer removes it without a download stop sent back.
  EXPECT_TRUE(tn.socket.of_type(kDownloadStop).empty());
  admit();
  deliver(id_message(kPeerLeave, kHolder));
  EXPECT_EQ(source.download_peer_count(), 0u);
}

}  // namespace
}  // namespace core_testing
