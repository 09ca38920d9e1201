// The module's answers to peer messages, against real segment storage holding packaged
// segments: one table of message -> (accepted, what it changed, the bytes sent back). Each row
// runs on a peer of its own that connected and finished its handshake, in a second of its own,
// so that its transfer ids start again at (second << 32).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "peer_module_fixture.h"
#include "platform/log.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

using namespace livepeer::testing;

// Runs a table of peer messages through the module against real segment storage and checks, for
// each row, whether the message is accepted, which bytes come back and, through an optional check,
// what state changed. Each row connects a new peer from its own address in its own clock second,
// so the transfer ids built by transfer(k) can be known in advance. A row's prepare step runs
// before its `before` messages, and the replies to those messages are discarded. Some state
// carries over from row to row, such as counters and the known-peer table, so the order of the
// rows matters. A second test sends a list of 5001 peers and checks that the table stops at its
// maximum and logs how many it dropped.
constexpr int64_t kWhole = 1000;    // blocks at frames 1000, 1001, 1002
constexpr int64_t kPartial = 2000;  // only its block 0 (frame 2000) is held
constexpr int64_t kLarge = 3000;    // whole, and too large for one frame
// Never stored, so every request for it takes the not-held path.
constexpr int64_t kAbsent = 9999;
constexpr int64_t kBase = 1700000100;  // the second of row 0

// The request id defaults to 77, which most rows expect to see echoed back through served(77,
// ...).
std::string req(uint8_t kind, int64_t start, int64_t block, int32_t count, uint64_t id = 77) {
  return str(encode_data_request({kind, id, start, block, count}));
}
std::string answer(uint64_t id, int32_t n) { return str(encode_data_answer(id, n)); }
std::string block(uint64_t id, uint64_t transfer, const std::string& data) {
  return str(encode_data_block(id, transfer, bytes(data), uint32_t(data.size())));
}
std::string ack(uint64_t transfer, int32_t n) { return str(encode_data_ack(transfer, n)); }
std::string have(int64_t start, int32_t count, int32_t first, int32_t run) {
  return str(encode_block_have({start, start, count, first, run}));
}
// Puts a payload in a frame whose head is a zero type byte and a little-endian total that counts
// the 5-byte head. An 8-byte payload gets a total of 13.
std::string raw(const std::string& payload) {
  std::string f(1, '\0');
  orvo::PutFixed32LE(f, uint32_t(payload.size() + 5));
  return f + payload;
}
// A segment_bitmaps payload with the given head and bytes after it.
std::string bitmaps(int32_t count, const std::string& entries) {
  // The kind byte comes first, then a 32-bit entry count that the rows may set to disagree with
  // the entries that follow.
  std::string p(1, char(kSegmentBitmaps));
  orvo::PutFixed32LE(p, uint32_t(count));
  return raw(p + entries);
}
// Each entry is an 8-byte start, a 32-bit bit count and then raw bitmap bytes. The caller picks
// how many bytes, so rows can send too few or spare bits.
std::string entry(int64_t start, int32_t bits, const std::string& bytes) {
  std::string e;
  orvo::PutFixed64LE(e, uint64_t(start));
  orvo::PutFixed32LE(e, uint32_t(bits));
  return e + bytes;
}
// A known-peer total and a record count come first, followed by records of peer_record::kWireSize
// bytes each.
std::string list_reply(int32_t known, int32_t n, const std::string& records) {
  std::string p(1, char(kPeerListReply));
  orvo::PutFixed32LE(p, uint32_t(known));
  orvo::PutFixed32LE(p, uint32_t(n));
  return raw(p + records);
}
std::string record_bytes(const peer_record& r) {
  uint8_t b[peer_record::kWireSize];
  r.encode(b);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

class PeerServeTest : public PeerModuleTest {
 protected:
  void SetUp() override {
    // The module is built before anything is stored. Each test row then works on these three
    // segments.
    make();
    whole_ = make_segment_of(kWhole, {10, 20, 30});
    partial_ = make_segment_of(kPartial, {5, 6, 7});
    // Eleven blocks of 2^20 bytes each, so the whole file is over 11 MiB.
    large_ = make_segment_of(kLarge, std::vector<uint32_t>(11, 1u << 20));
    store(whole_, kWhole);
    // Stored with false. The rows below expect only block 0 to be served from it: kind 2 for block
    // 1 gets a zero answer, and kind 3 gets nothing.
    store(partial_, kPartial, false);
    store(large_, kLarge);
  }
  // Bytes of a packaged file: its header; blocks [i, j).
  static std::string header(const std::string& seg) { return seg.substr(0, header_length_of(seg)); }
  // Offsets count from the end of the header, and j is exclusive. blocks(whole_, 1, 2) is block 1
  // alone, and blocks(whole_, 0, 3) is every block.
  static std::string blocks(const std::string& seg, int32_t i, int32_t j) {
    const size_t h = header_length_of(seg);
    return seg.substr(h + size_t(offset_of(seg, i)), size_t(offset_of(seg, j) - offset_of(seg, i)));
  }
  // The k-th transfer id of the current second.
  uint64_t transfer(uint32_t k) { return (uint64_t(clock_.unix_seconds()) << 32) + k; }
  // A request answered with `data` as the k-th transfer of the second.
  std::string served(uint64_t id, const std::string& data, uint32_t k = 0) {
    // The module answers with a data_answer giving the byte count, followed by one data_block that
    // carries all the bytes under the k-th transfer id.
    return answer(id, int32_t(data.size())) + block(id, transfer(k), data);
  }

  std::string whole_, partial_, large_;
};

struct row {
  const char* name;
  // Fed through the frame loop after prepare. Each must be accepted, or the row stops.
  std::vector<std::string> before;  // messages whose answers are not judged
  std::string message;
  bool accepted;
  std::string sent;  // what the module sends back for `message`
  // Runs only when the message was accepted or the row is direct, and only while the connection's
  // context still exists.
  std::function<void(peer_context&)> check = nullptr;
  // Runs before the `before` messages, on the context of the row's new connection.
  std::function<void(peer_context&)> prepare = nullptr;
  // Handed to on_message itself, so that what a refused message changed can still be seen.
  bool direct = false;
};

TEST_F(PeerServeTest, MessagesTable) {
  // Builds a check on the bitmap for start 5000: its bit count, its set count equal to the number
  // of listed bits, and each listed bit set. Other bits are covered only through the count.
  const auto sized = [](int32_t bits, std::vector<int> set) {
    return [bits, set](peer_context& c) {
      const segment_bitmap& b = c.bitmaps.at(5000);
      EXPECT_EQ(b.bit_count, bits);
      EXPECT_EQ(b.set_count, int32_t(set.size()));
      for (int i : set) EXPECT_TRUE(b.test(i)) << i;
    };
  };
  const auto no_bitmap = [](peer_context& c) { EXPECT_EQ(c.bitmaps.count(5000), 0u); };
  std::vector<std::string> many_haves;
  // 256 one-block haves for starts 0 to 255 fill the peer's bitmap table, so the next new start
  // can be refused while a repeated one is accepted.
  for (int64_t f = 0; f < 256; ++f) many_haves.push_back(str(encode_segment_have(f, 100, 1)));
  // Start 5000 has 3 bits in one byte and start 5001 has 16 bits in two bytes, which the check
  // expects to count 2 and 16.
  const std::string two_entries = entry(5000, 3, "\x05") + entry(5001, 16, "\xFF\xFF");

  // Every row's ids rely on a fresh second; rows that read the clock do so when they run, so
  // their expected bytes are filled in below, just before the row.
  std::vector<std::function<row()>> rows = {
      // --- what the peer holds ---
      [&] {
        // The run covers -2 to 2. Only bits 0, 1 and 2 fall inside the 10-bit bitmap, so those are
        // the only ones set.
        return row{"block_have: only bits inside the bitmap",
                   {},
                   have(5000, 10, -2, 5),
                   true,
                   "",
                   sized(10, {0, 1, 2})};
      },
      [&] {
        // The run covers 8 to 12, and only 8 and 9 exist.
        return row{"block_have: a run past the end",
                   {},
                   have(5000, 10, 8, 5),
                   true,
                   "",
                   sized(10, {8, 9})};
      },
      [&] {
        // The run ends 2^31 - 1 past 0 and is clipped to the 10 bits without being refused.
        return row{
            "block_have: a run of 2^31 - 1",          {}, have(5000, 10, 0, 0x7FFFFFFF), true, "",
            sized(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})};
      },
      [&] {
        // The first have makes the bitmap 4 bits. The later count of 10 does not resize it, so
        // only bit 3 of the run from 3 to 9 lands.
        return row{"block_have: the count of a sized bitmap stays",
                   {have(5000, 4, 0, 1)},
                   have(5000, 10, 3, 7),
                   true,
                   "",
                   sized(4, {0, 3})};
      },
      [&] {
        // The largest count accepted. Together with the rows for 65537 and 2^31 - 1 being refused,
        // this puts the limit at 65536 blocks.
        return row{"block_have: 65536 blocks", {}, have(5000, 65536, 65535, 1), true, "",
                   sized(65536, {65535})};
      },
      [&] { return row{"block_have: count -1", {}, have(5000, -1, 0, 1), false, "", nullptr}; },
      [&] {
        return row{"block_have: count 65537", {}, have(5000, 65537, 0, 1), false, "", nullptr};
      },
      [&] {
        return row{
            "block_have: count 2^31 - 1", {}, have(5000, 0x7FFFFFFF, 0, 1), false, "", nullptr};
      },
      [&] {
        // A segment_have with no bitmap yet creates one of its count, with every bit set.
        return row{
            "segment_have: a new bitmap", {}, str(encode_segment_have(5000, 99, 3)), true, "",
            sized(3, {0, 1, 2})};
      },
      [&] {
        // The existing 10-bit size wins over the count of 20, and all 10 bits are set.
        return row{"segment_have: a sized bitmap keeps its size",
                   {have(5000, 10, 0, 1)},
                   str(encode_segment_have(5000, 99, 20)),
                   true,
                   "",
                   sized(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})};
      },
      [&] {
        return row{"segment_have: count -1",
                   {},
                   str(encode_segment_have(5000, 99, -1)),
                   false,
                   "",
                   nullptr};
      },
      [&] {
        return row{"segment_have: count 2^31 - 1",
                   {},
                   str(encode_segment_have(5000, 99, 0x7FFFFFFF)),
                   false,
                   "",
                   nullptr};
      },
      [&] {
        // A 257th distinct start is refused.
        return row{"256 bitmaps, then one more",
                   many_haves,
                   str(encode_segment_have(256, 100, 1)),
                   false,
                   "",
                   nullptr};
      },
      [&] {
        // Start 255 is already in the table, so it is accepted and the size stays 256.
        return row{"256 bitmaps, and one of them again",
                   many_haves,
                   str(encode_segment_have(255, 100, 1)),
                   true,
                   "",
                   [](peer_context& c) { EXPECT_EQ(c.bitmaps.size(), 256u); }};
      },
      [&] {
        return row{"segment_bitmaps: two entries, padding bits cleared",
                   {},
                   bitmaps(2, two_entries),
                   true,
                   "",
                   [](peer_context& c) {
                     EXPECT_EQ(c.bitmaps.at(5000).bytes, std::vector<uint8_t>{0x05});
                     EXPECT_EQ(c.bitmaps.at(5000).set_count, 2);
                     EXPECT_EQ(c.bitmaps.at(5001).set_count, 16);
                   }};
      },
      [&] {
        // The earlier 3-bit bitmap is replaced by the new 10-bit one. The spare bits of the last
        // byte are cleared, so set_count is 10.
        return row{"segment_bitmaps: a bit count of 10 with every byte 0xFF",
                   {have(5000, 3, 0, 3)},
                   bitmaps(1, entry(5000, 10, "\xFF\xFF")),
                   true,
                   "",
                   [](peer_context& c) {
                     EXPECT_EQ(c.bitmaps.at(5000).bytes, (std::vector<uint8_t>{0xFF, 0x03}));
                     EXPECT_EQ(c.bitmaps.at(5000).set_count, 10) << "replaced, not merged";
                   }};
      },
      [&] { return row{"segment_bitmaps: no entries", {}, bitmaps(0, ""), true, "", no_bitmap}; },
      [&] {
        // The whole payload is 4 bytes, too short to hold the kind byte and the 32-bit count.
        return row{"segment_bitmaps: 4 bytes",
                   {},
                   raw(std::string("\x03\x00\x00\x00", 4)),
                   false,
                   "",
                   nullptr};
      },
      [&] {
        // Direct, so the check still runs after the refusal. It shows that the first entry was
        // stored before the short second one was seen.
        return row{"segment_bitmaps: the last entry one byte short",
                   {},
                   bitmaps(2, two_entries.substr(0, two_entries.size() - 1)),
                   false,
                   "",
                   [](peer_context& c) {
                     EXPECT_EQ(c.bitmaps.at(5000).set_count, 2) << "the entry before it stands";
                     EXPECT_EQ(c.bitmaps.count(5001), 0u);
                   },
                   nullptr,
                   true};
      },
      [&] {
        return row{"segment_bitmaps: a bit count of -1",
                   {},
                   bitmaps(1, entry(5000, -1, "")),
                   false,
                   "",
                   nullptr};
      },
      [&] {
        // A bit count near 2^31 with only 64 bytes behind it is refused.
        return row{"segment_bitmaps: a bit count of 0x7FFFFFF9",
                   {},
                   bitmaps(1, entry(5000, 0x7FFFFFF9, std::string(64, '\xFF'))),
                   false,
                   "",
                   nullptr};
      },
      [&] {
        // There are enough bytes for all 65537 bits, and it is still refused, which matches the
        // 65536 limit of block_have.
        return row{"segment_bitmaps: 65537 bits",
                   {},
                   bitmaps(1, entry(5000, 65537, std::string(8193, '\xFF'))),
                   false,
                   "",
                   nullptr};
      },
      [&] {
        // A count of 10^9 with only one entry present is refused.
        return row{"segment_bitmaps: a count of 10^9 and one entry",
                   {},
                   bitmaps(1000000000, entry(5000, 3, "\x07")),
                   false,
                   "",
                   nullptr};
      },
      [&] {
        // The same message handed over directly shows that the one entry present was stored before
        // the count ran out.
        return row{"segment_bitmaps: a count of 10^9, seen up close",
                   {},
                   bitmaps(1000000000, entry(5000, 3, "\x07")),
                   false,
                   "",
                   [](peer_context& c) { EXPECT_EQ(c.bitmaps.size(), 1u); },
                   nullptr,
                   true};
      },
      // --- data requests ---
      [&] {
        return row{
            "kind 1: the header",       {},
            req(1, kWhole, 0, 0),       true,
            served(77, header(whole_)), [](peer_context& c) { EXPECT_EQ(c.transfer_bytes, 56); }};
      },
      [&] {
        // Kind 2 sends the single block at the given frame. Its count field of 0 is ignored.
        return row{"kind 2: one block",
                   {},
                   req(2, kWhole, kWhole + 1, 0),
                   true,
                   served(77, blocks(whole_, 1, 2))};
      },
      [&] {
        // Frame 1005 is none of the three blocks 1000 to 1002, so the answer carries 0 bytes and
        // no block follows.
        return row{"kind 2: a frame that is no block",
                   {},
                   req(2, kWhole, kWhole + 5, 1),
                   true,
                   answer(77, 0)};
      },
      [&] {
        return row{"kind 2: a block that is held",
                   {},
                   req(2, kPartial, kPartial, 1),
                   true,
                   served(77, blocks(partial_, 0, 1))};
      },
      [&] {
        return row{"kind 2: a block that is not held",
                   {},
                   req(2, kPartial, kPartial + 1, 1),
                   true,
                   answer(77, 0)};
      },
      [&] {
        // Kind 3 sends the whole packaged file, header included.
        return row{"kind 3: the whole file", {}, req(3, kWhole, 0, 0), true, served(77, whole_)};
      },
      [&] {
        return row{
            "kind 3: an incomplete segment", {}, req(3, kPartial, 0, 0), true, answer(77, 0)};
      },
      [&] {
        // The 11 MiB file cannot go in one frame, so the answer is 0 bytes and it is still
        // accepted.
        return row{
            "kind 3: more than one frame can carry", {}, req(3, kLarge, 0, 0), true, answer(77, 0)};
      },
      [&] {
        // Kind 4 sends `count` blocks in a row, starting at the given frame.
        return row{"kind 4: a run of 1",
                   {},
                   req(4, kWhole, kWhole, 1),
                   true,
                   served(77, blocks(whole_, 0, 1))};
      },
      [&] {
        return row{"kind 4: a run of 2 from the middle",
                   {},
                   req(4, kWhole, kWhole + 1, 2),
                   true,
                   served(77, blocks(whole_, 1, 3))};
      },
      [&] {
        return row{
            "kind 4: all", {}, req(4, kWhole, kWhole, 3), true, served(77, blocks(whole_, 0, 3))};
      },
      [&] {
        // The blocks that are not held are sent as zero bytes of their stored lengths, right after
        // block 0.
        return row{
            "kind 4: as the buffer holds it, held or not",
            {},
            req(4, kPartial, kPartial, 3),
            true,
            served(77,
                   blocks(partial_, 0, 1) +
                       std::string(size_t(offset_of(partial_, 3) - offset_of(partial_, 1)), '\0'))};
      },
      [&] {
        // A run of 3 starting at block 1 would reach block 3 of a file that has only blocks 0 to
        // 2, so the message is refused and nothing is sent.
        return row{"kind 4: a run past the end", {}, req(4, kWhole, kWhole + 1, 3), false, ""};
      },
      [&] {
        return row{"kind 4: count 0", {}, req(4, kWhole, kWhole, 0), false, ""};
      },
      [&] {
        return row{"kind 4: count -1", {}, req(4, kWhole, kWhole, -1), false, ""};
      },
      [&] {
        return row{"kind 4: count 2^31 - 1", {}, req(4, kWhole, kWhole, 0x7FFFFFFF), false, ""};
      },
      [&] {
        // Kinds 0, 5 and 255 are refused for a held segment. For an absent segment, kind 255 gets
        // a zero answer, so the absent check comes before the kind check.
        return row{"kind 0 for a held segment", {}, req(0, kWhole, kWhole, 1), false, ""};
      },
      [&] {
        return row{"kind 5 for a held segment", {}, req(5, kWhole, kWhole, 1), false, ""};
      },
      [&] {
        return row{"kind 255 for a held segment", {}, req(255, kWhole, kWhole, 1), false, ""};
      },
      [&] {
        return row{
            "kind 1 for an absent segment", {}, req(1, kAbsent, 0, 0, 5), true, answer(5, 0)};
      },
      [&] {
        return row{
            "kind 3 for an absent segment", {}, req(3, kAbsent, 0, 0, 6), true, answer(6, 0)};
      },
      [&] {
        // Even a count of 2^31 - 1 gets a plain zero answer when the segment is absent.
        return row{"kind 4 for an absent segment",
                   {},
                   req(4, kAbsent, 0, 0x7FFFFFFF, 7),
                   true,
                   answer(7, 0)};
      },
      [&] {
        return row{
            "kind 255 for an absent segment", {}, req(255, kAbsent, 0, 0, 8), true, answer(8, 0)};
      },
      [&] {
        // The `before` request used transfer 0 of this second, so the next one gets transfer(1)
        // and last_transfer_id records it.
        return row{"ids within a second count up",
                   {req(2, kWhole, kWhole, 0, 1)},
                   req(3, kWhole, 0, 0, 2),
                   true,
                   served(2, whole_, 1),
                   [&](peer_context& c) { EXPECT_EQ(c.last_transfer_id, transfer(1)); }};
      },
      [&] {
        // prepare puts one byte more than kMaxQueuedPerReader in this connection's queue, and the
        // request is refused. The next row puts exactly the limit there, and the request is
        // served.
        return row{"a request with 16 MiB queued",
                   {},
                   req(1, kWhole, 0, 0),
                   false,
                   "",
                   nullptr,
                   [&](peer_context& c) { nat_->queued[c.conn] = kMaxQueuedPerReader + 1; }};
      },
      [&] {
        return row{"16 MiB queued, no more",
                   {},
                   req(1, kWhole, 0, 0),
                   true,
                   served(77, header(whole_)),
                   nullptr,
                   [&](peer_context& c) { nat_->queued[c.conn] = kMaxQueuedPerReader; }};
      },
      // --- answers to requests of ours, and acknowledgements ---
      [&] {
        // An answer to a request that was never made is accepted, and nothing is sent back.
        return row{"data_answer for any id", {}, str(encode_data_answer(0xDEAD, 100)), true, ""};
      },
      [&] {
        // One data byte makes the block 18 bytes on the wire, so its head is 17. The module acks
        // the transfer id with the data length of 1.
        return row{"data_block of 18 bytes", {}, block(3, 0x1234, "x"), true, ack(0x1234, 1)};
      },
      [&] {
        // 3983 bytes of data plus the 17-byte head make 4000.
        return row{"data_block of 4000 bytes",
                   {},
                   block(3, 0x5678, std::string(3983, 'y')),
                   true,
                   ack(0x5678, 3983)};
      },
      [&] {
        // A block that is only its 17-byte head carries no data and is refused.
        return row{"data_block of 17 bytes", {}, block(3, 0x1234, ""), false, ""};
      },
      [&] {
        // An ack of every byte ends the transfer. last_transfer_id goes back to 0, the record
        // stops being in flight, its end time is set, and kUpSize grows by the file size.
        return row{"data_ack: all bytes",
                   {req(3, kWhole, 0, 0)},
                   ack(transfer(0), int32_t(whole_.size())),
                   true,
                   "",
                   [&](peer_context& c) {
                     EXPECT_EQ(c.last_transfer_id, 0u);
                     EXPECT_FALSE(m_->transfer().records().at(transfer(0)).in_flight());
                     EXPECT_EQ(m_->transfer().records().at(transfer(0)).end, clock_.now());
                     EXPECT_EQ(m_->counters().get(counter_names::kUpSize), int64_t(whole_.size()));
                   }};
      },
      [&] {
        return row{"data_ack: fewer bytes",
                   {req(2, kWhole, kWhole, 0)},
                   ack(transfer(0), 3),
                   true,
                   "",
                   [&](peer_context&) {
                     // kUpSize still holds the whole file from the previous row, so this row's 3
                     // bytes add to it. The two rows must stay in this order.
                     EXPECT_EQ(m_->counters().get(counter_names::kUpSize),
                               int64_t(whole_.size()) + 3);
                   }};
      },
      [&] {
        // One byte more than the block that was sent is refused.
        return row{"data_ack: more bytes than sent",
                   {req(2, kWhole, kWhole, 0)},
                   ack(transfer(0), int32_t(blocks(whole_, 0, 1).size()) + 1),
                   false,
                   ""};
      },
      [&] {
        return row{"data_ack: bytes below 0",
                   {req(2, kWhole, kWhole, 0)},
                   ack(transfer(0), -1),
                   false,
                   ""};
      },
      [&] {
        // Only transfer(0) was issued in this second, so an ack naming transfer(1) is refused.
        return row{
            "data_ack: a wrong id", {req(2, kWhole, kWhole, 0)}, ack(transfer(1), 1), false, ""};
      },
      [&] {
        // The first ack closed the transfer, so the second one finds nothing outstanding.
        return row{"data_ack: repeated",
                   {req(2, kWhole, kWhole, 0), ack(transfer(0), 1)},
                   ack(transfer(0), 1),
                   false,
                   ""};
      },
      [&] {
        return row{"data_ack: none outstanding", {}, ack(0, 0), false, ""};
      },
      [&] {
        // Once the second request has taken transfer(1), an ack for transfer(0) is refused.
        return row{"two requests, then the first one's ack",
                   {req(1, kWhole, 0, 0, 1), req(2, kWhole, kWhole, 0, 2)},
                   ack(transfer(0), 1),
                   false,
                   ""};
      },
      // --- peer lists ---
      [&] {
        // The kind byte and two 32-bit counts need 9 bytes, so an 8-byte payload is refused.
        return row{"peer_list_reply: length 8",
                   {},
                   raw(std::string("\x0A\x01\x00\x00\x00\x00\x00\x00", 8)),
                   false,
                   ""};
      },
      [&] {
        // The list claims 2 records but holds only one.
        return row{"peer_list_reply: n = 2 with one record",
                   {},
                   list_reply(3, 2, record_bytes(peer_at(0x0C000001))),
                   false,
                   ""};
      },
      // 9 + 30 x 143165577 is 23 modulo 2^32.
      [&] {
        return row{"peer_list_reply: n = 143165577 in 23 bytes",
                   {},
                   list_reply(3, 143165577, std::string(14, 'z')),
                   false,
                   ""};
      },
      [&] {
        // The known total of 9 is stored even with no records. Because no query was pending,
        // kPeersGet keeps the 1 that prepare set.
        return row{"peer_list_reply: no records",
                   {},
                   list_reply(9, 0, ""),
                   true,
                   "",
                   [&](peer_context& c) {
                     EXPECT_EQ(c.peers_known, 9);
                     EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), 1)
                         << "not asked: not counted";
                   },
                   [&](peer_context&) { m_->counters().set(counter_names::kPeersGet, 1); }};
      },
      [&] {
        // With query_peer set, the reply clears the flag and brings kPeersGet from 1 back to 0.
        return row{"peer_list_reply: the answer to our query",
                   {},
                   list_reply(2, 0, ""),
                   true,
                   "",
                   [&](peer_context& c) {
                     EXPECT_EQ(c.peer_flags.get("query_peer"), 0);
                     EXPECT_EQ(m_->counters().get(counter_names::kPeersGet), 0);
                   },
                   [&](peer_context& c) {
                     c.peer_flags.set("query_peer", 1);
                     m_->counters().set(counter_names::kPeersGet, 1);
                   }};
      },
  };
  // The reply to a peer query: the table's size and the records taken, as the module holds them.
  const auto reply = [&](std::vector<peer_id> ids) {
    std::vector<peer_record> records;
    for (const peer_id& id : ids) records.push_back(m_->known_peers().at(id).record);
    return str(encode_peer_list_reply(int32_t(m_->known_peers().size()), records));
  };
  const auto query = [](uint8_t direction, uint8_t max) {
    return str(encode_peer_query({direction, max}));
  };
  const peer_id own = m_->own_record().id;
  // These are the peers of rows 0 and 1. Earlier rows connected them, so they are in the table
  // when the queries run.
  const peer_id p0 = peer_at(0x0B000000).id, p1 = peer_at(0x0B000001).id;
  const peer_record below1 = peer_at(0x0A000001), below2 = peer_at(0x0A000002);
  std::vector<std::function<row()>> queries = {
      // Every peer so far sorts above the own entry.
      [&] {
        return row{"peer_query: max 0 upward", {}, query(0, 0), true, reply({})};
      },
      [&] {
        return row{"peer_query: max 0 downward", {}, query(1, 0), true, reply({})};
      },
      [&] {
        // Downward from the own entry finds nothing, because every peer so far sorts above it.
        return row{"peer_query: downward from the lowest entry", {}, query(1, 50), true, reply({})};
      },
      [&] {
        // Upward with a max of 2 gives the two nearest entries above the own one.
        return row{"peer_query: upward, two", {}, query(0, 2), true, reply({p0, p1})};
      },
      [&] {
        // The two records below the own entry are put straight into the table when the row is
        // made, just before the query is sent.
        m_->known_peers()[below1.id].record = below1;
        m_->known_peers()[below2.id].record = below2;
        // Direction 7 gets the downward answer here, with the nearest entry first.
        return row{"peer_query: downward, nearest first",
                   {},
                   query(7, 50),
                   true,
                   reply({below2.id, below1.id})};
      },
      [&] {
        // The check expects below1 to take the new nat type, the own entry to keep the module's
        // own record, and p0 to keep its connection.
        return row{"peer_list_reply: records entered, the own one and connections kept",
                   {},
                   list_reply(4, 2,
                              record_bytes([&] {
                                peer_record r = peer_at(0x0A000001);
                                r.nat_type = 'S';
                                return r;
                              }()) +
                                  record_bytes([&] {
                                    peer_record r = m_->own_record();
                                    r.local_ip = 1;
                                    return r;
                                  }())),
                   true,
                   "",
                   [&](peer_context&) {
                     EXPECT_EQ(m_->known_peers().at(below1.id).record.nat_type, 'S');
                     EXPECT_EQ(m_->known_peers().at(own).record, m_->own_record());
                     EXPECT_NE(m_->known_peers().at(p0).conn, 0u);
                   }};
      },
  };
  // The query rows run last, with their indices and seconds following on, so every earlier row's
  // peer is already in the table.
  rows.insert(rows.end(), queries.begin(), queries.end());
  int index = 0;
  for (const auto& make_row : rows) {
    clock_.set_unix(kBase + index);
    // Each row connects from a different address, 0x0B000000 plus its index.
    const conn_t c = accept(peer_at(0x0B000000 + uint32_t(index)));
    ++index;
    ASSERT_NE(c, 0u);
    // Drops everything the connection has sent so far, so later comparisons see only the bytes
    // that answer this row's messages.
    fresh(c);
    // The row is built only now, so transfer(k) and reply() read this row's second and the current
    // table.
    const row r = make_row();
    SCOPED_TRACE(r.name);
    if (r.prepare) r.prepare(*ctx(c));
    for (const std::string& m : r.before) ASSERT_TRUE(feed(c, m));
    fresh(c);
    const size_t uploads = m_->transfer().records().size();
    // Skips the 5-byte frame head and calls on_message directly. A refusal then leaves the
    // connection open, and check can still inspect the context.
    if (r.direct) {
      EXPECT_EQ(m_->on_message(ctx(c), bytes(r.message) + 5, uint32_t(r.message.size() - 5)),
                r.accepted);
    } else {
      EXPECT_EQ(feed(c, r.message), r.accepted);
      // A refused message must also leave the connection closed, and an accepted one must leave it
      // open.
      EXPECT_EQ(open(c), r.accepted);
    }
    EXPECT_TRUE(fresh(c) == r.sent) << "the module's answer differs";
    // ctx(c) can be null once a refused message has closed the connection.
    if ((r.accepted || r.direct) && r.check && ctx(c)) r.check(*ctx(c));
    // Transfers of kinds 2-4 are timed; a header is not.
    if (r.accepted && r.message[5] == kDataRequest && !r.sent.empty() && r.sent.size() > 18) {
      const bool timed = r.message[6] != 1;
      EXPECT_EQ(m_->transfer().records().size(), uploads + (timed ? 1 : 0));
      if (timed) {
        // The newest record is the last one, because ids grow with the second and with k.
        const upload_record& u = m_->transfer().records().rbegin()->second;
        EXPECT_TRUE(u.in_flight());
        EXPECT_EQ(u.peer, ctx(c)->id);
        EXPECT_EQ(u.bytes, ctx(c)->transfer_bytes);
      }
    }
  }
  // The rows send data_blocks to the module, but none of them may count as downloaded bytes.
  EXPECT_EQ(m_->counters().get(counter_names::kPeerDownSize), 0) << "blocks of others are not ours";
}

}  // namespace
}  // namespace livepeer

namespace livepeer {
namespace {

using namespace livepeer::testing;

TEST_F(PeerModuleTest, PeerListsGrowTheTableTo4096AtMost) {
  make();
  const conn_t c = accept(peer_at(0x0B000000));
  ASSERT_NE(c, 0u);
  const size_t before = m_->known_peers().size();  // the own entry and the peer
  std::vector<peer_record> records;
  // The 5000 records share one address and differ by port, with nat types cycling through 0 to 6,
  // so each one is a new entry.
  for (uint32_t i = 0; i < 5000; ++i)
    records.push_back(peer_at(0x7F000009, uint16_t(1000 + i), uint8_t(i % 7)));
  // One that is known already gets its new values even when the table is full.
  peer_record known = peer_at(0x0B000000);
  known.nat_type = 'F';
  records.push_back(known);
  std::vector<std::string> lines;
  // Captures log lines so the test can check that exactly one line reports how many records were
  // dropped.
  platform::set_log_sink([&](platform::LogChannel, std::string_view t) { lines.emplace_back(t); });
  EXPECT_TRUE(message(c, encode_peer_list_reply(5001, records)));
  platform::set_log_sink(nullptr);
  EXPECT_EQ(m_->known_peers().size(), C_download_module::kMaxKnownPeers);
  EXPECT_EQ(m_->known_peers().at(known.id).record.nat_type, 'F');
  EXPECT_EQ(m_->known_peers().at(known.id).conn, c);
  ASSERT_EQ(lines.size(), 1u);
  // With before equal to 2, the table takes 4094 new records and the log must name 5000 - 4094 =
  // 906.
  EXPECT_NE(lines[0].find(std::to_string(5000 - (C_download_module::kMaxKnownPeers - before))),
            std::string::npos)
      << lines[0];
  fresh(c);
  ASSERT_TRUE(message(c, encode_peer_query({0, 0})));
  const std::string answer = fresh(c);
  // A reply with no records is a 5-byte head, a kind byte and two 32-bit counts, which makes 14
  // bytes. The table size starts at offset 6.
  ASSERT_EQ(answer.size(), 14u);
  EXPECT_EQ(orvo::DecodeFixed32LE(bytes(answer) + 6), 4096u) << "the table size the module reports";
}

}  // namespace
}  // namespace livepeer
