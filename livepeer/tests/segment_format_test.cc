// The segment file: its header table, the whole-segment check and the download parser.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/down_file_parser.h"
#include "module/segment_format.h"
#include "segment_maker.h"

namespace livepeer {
namespace {

using testing::bytes;
using testing::make_segment;
using testing::make_segment_of;
using testing::seal;
using testing::set_n;
using testing::set_offset;

// Exercises three readers of the segment layout built by segment_maker.h. check_segment validates
// a whole file: first the checksum in bytes 0-7, then the header table against the file size.
// read_segment_table decodes the table from a prefix of the file and reports more when bytes are
// missing. C_down_file_parser takes the table once through set_header, then maps requested byte
// ranges to whole blocks with locate, trims received bytes to complete blocks with check_blocks,
// and checks a finished range with verify. The table is 32 fixed bytes plus 8 per block, so the
// shared 4-block file has h = 64 and blocks starting at h, h + 100, h + 300 and h + 600.
bool whole_ok(const std::string& s) { return check_segment(bytes(s), s.size()); }

TEST(SegmentChecksum, AbcExample) {
  // Bytes 8 to the end are "abc": no whole word, so the sum is 0; byte 4 is 3 and 5-7 the tail.
  std::string s = std::string(8, '\x77') + "abc";
  // seal overwrites bytes 0-7 whatever they held, so the 0x77 filler disappears; with m = 11 - 8 =
  // 3 bytes after the prefix, the word loop runs 3 / 4 = 0 times.
  seal(s);
  EXPECT_EQ(s.substr(0, 8), std::string("\0\0\0\0\3abc", 8));
}

TEST(SegmentCheck, WholeFile) {
  // 3 blocks; a last payload of 13 bytes leaves a tail of 3 bytes after the last whole word.
  const std::string good = make_segment(1000, {testing::make_block(40), testing::make_block(7),
                                               testing::make_block(16, 'a')});
  // Guards the premise of the tail cases: the blocks are 52, 19 and 28 bytes (a 12-byte block
  // header plus payload) and the table is 56 bytes, so 155 - 8 = 147 bytes are summed and 147 % 4
  // = 3.
  ASSERT_EQ((good.size() - 8) % 4, 3u);
  // h = 3 * 8 + 32 = 56, so h + 30 falls inside block 0's 52 bytes.
  const size_t h = testing::header_length_of(good);
  struct edit {
    const char* name;
    std::function<void(std::string&)> apply;
    bool ok;
  };
  // Wraps an edit so that bytes 0-7 are recomputed afterwards: the checksum still matches, and
  // only the table rules or the size can make the check fail. Unwrapped edits test the checksum
  // itself.
  auto resealed = [](std::function<void(std::string&)> f) {
    return [f](std::string& s) {
      f(s);
      seal(s);
    };
  };
  // Each unsealed edit breaks the stored sum, tail length, tail bytes or payload. Each sealed one
  // breaks a table rule: offset(n), the entry at 28 + 8n, must equal the block bytes after the
  // table, n must be non-negative and fit the file, offsets must not decrease, and offset(0) must
  // not be negative.
  const std::vector<edit> cases = {
      {"valid", [](std::string&) {}, true},
      {"wrong sum", [](std::string& s) { s[0] ^= 1; }, false},
      {"wrong tail length", [](std::string& s) { s[4] = 2; }, false},
      {"wrong tail byte", [](std::string& s) { s[7] ^= 0x20; }, false},
      {"payload byte flipped", [h](std::string& s) { s[h + 30] ^= 1; }, false},
      {"23 bytes", [](std::string& s) { s.resize(23); }, false},
      {"shorter than the table", [h](std::string& s) { s.resize(h - 1); }, false},
      {"offset(n) + 1", resealed([](std::string& s) { set_offset(s, 3, testing::offset_of(s, 3) + 1); }), false},
      {"offset(n) - 1", resealed([](std::string& s) { set_offset(s, 3, testing::offset_of(s, 3) - 1); }), false},
      {"one byte short", resealed([](std::string& s) { s.pop_back(); }), false},
      {"n < 0", resealed([](std::string& s) { set_n(s, -1); }), false},
      {"huge n", resealed([](std::string& s) { set_n(s, INT32_MAX); }), false},
      {"n too large for the file", resealed([](std::string& s) { set_n(s, 1000); }), false},
      {"decreasing offsets", resealed([](std::string& s) { set_offset(s, 2, testing::offset_of(s, 1) - 1); }), false},
      {"offset past the end", resealed([](std::string& s) { set_offset(s, 2, testing::offset_of(s, 3) + 8); }), false},
      {"negative first offset", resealed([](std::string& s) { set_offset(s, 0, -4); }), false},
  };
  // Every case starts from a fresh copy of good, so edits never accumulate.
  for (const auto& c : cases) {
    std::string s = good;
    c.apply(s);
    EXPECT_EQ(whole_ok(s), c.ok) << c.name;
  }
}

TEST(SegmentCheck, EmptySegmentAndTinyFiles) {
  EXPECT_TRUE(whole_ok(make_segment(5, {})));  // 32 bytes: n = 0, offset(0) = 0
  // A null buffer of length 0 is rejected.
  EXPECT_FALSE(check_segment(nullptr, 0));
  // This file is sealed correctly but is only 11 bytes long, too short for the 32-byte table of
  // even an empty segment, so a matching checksum alone cannot pass it.
  std::string s = std::string(8, '\0') + "abc";
  seal(s);
  EXPECT_FALSE(whole_ok(s));
}

TEST(SegmentTable, ReadsFields) {
  // The deltas are 5 and the largest uint32, to show that frame(i) adds delta(i) to base_frame as
  // an unsigned value: -7 + 5 = -2, and -7 + 4294967295.
  const std::string s = make_segment(-7, {testing::make_block(1), testing::make_block(2)},
                                     {5, 0xFFFFFFFFu});
  segment_table t;
  ASSERT_EQ(read_segment_table(bytes(s), s.size(), &t), table_status::ok);
  EXPECT_EQ(t.n, 2);
  EXPECT_EQ(t.base_frame, -7);
  EXPECT_EQ(t.header_length, 48);
  EXPECT_EQ(t.total, int64_t(s.size()));
  EXPECT_EQ(t.frame(0), -2);
  EXPECT_EQ(t.frame(1), -7 + 0xFFFFFFFFll);  // the delta is unsigned
  // block_start(i) is header_length + offset(i); block 0 is 12 header bytes plus 1 payload byte,
  // so offset(1) = 13.
  EXPECT_EQ(t.block_start(1), 48 + 13);
  // more asks for a longer prefix: 23 bytes do not reach n, 47 stop one byte short of the 48-byte
  // table, and 48 suffice without any block bytes.
  EXPECT_EQ(read_segment_table(bytes(s), 23, &t), table_status::more);
  EXPECT_EQ(read_segment_table(bytes(s), 47, &t), table_status::more);
  EXPECT_EQ(read_segment_table(bytes(s), 48, &t), table_status::ok);
}

// A parser holding the table of a 4-block file with blocks of 100, 200, 300 and 400 bytes.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Payloads of 88 to 388 bytes plus the 12-byte block header give blocks of 100 to 400 bytes; h
    // = 4 * 8 + 32 = 64 and total = 1064.
    file = make_segment_of(1, {88, 188, 288, 388});
    h = int64_t(testing::header_length_of(file));
    total = int64_t(file.size());
    // set_header returns the table length on success; the whole file is passed, so the header is
    // taken at once.
    ASSERT_EQ(parser.set_header(bytes(file), uint32_t(h), total), h);
  }
  file_range locate(int64_t offset, int32_t length) {
    // Every field starts at -1 so that fields locate leaves unwritten stand out, and found keeps
    // its result for the rows that expect false.
    file_range out{-1, -1, -1};
    found = parser.locate({offset, length, 0}, &out);
    return out;
  }
  std::string file;
  int64_t h = 0, total = 0;
  bool found = false;
  C_down_file_parser parser{""};
};

bool same(const file_range& a, const file_range& b) {
  return a.offset == b.offset && a.length == b.length && a.first_index == b.first_index;
}

TEST(ParserHeader, NeedsTheWholeTable) {
  const std::string empty = make_segment(9, {});  // n = 0: the table ends at byte 32
  const std::string three = make_segment_of(9, {1, 2, 3});
  struct row {
    const char* name;
    const std::string& file;
    uint32_t length;
    int64_t file_size;
    int32_t result;
  };
  // set_header returns 0 while the table is incomplete (24 bytes give n, but even an empty table
  // ends at byte 32). It returns the table length once the table is complete. It returns -1 with
  // "file size error" when file_size differs from table length plus offset(n), or cannot hold the
  // table at all, as in the last row, where 40 bytes cannot hold a 56-byte table.
  const std::vector<row> rows = {
      {"23 bytes", empty, 23, 32, 0},
      {"24 bytes, n = 0", empty, 24, 32, 0},
      {"32 bytes, n = 0", empty, 32, 32, 32},
      {"n = 0, other size", empty, 32, 33, -1},
      {"n = 3, 55 bytes", three, 55, int64_t(three.size()), 0},
      {"n = 3, 56 bytes", three, 56, int64_t(three.size()), 56},
      {"n = 3, all bytes", three, uint32_t(three.size()), int64_t(three.size()), 56},
      {"n = 3, size mismatch", three, 56, int64_t(three.size()) + 1, -1},
      {"table longer than the file", three, 40, 40, -1},
  };
  for (const auto& r : rows) {
    C_down_file_parser p("");
    EXPECT_EQ(p.set_header(bytes(r.file), r.length, r.file_size), r.result) << r.name;
    // has_header is true only after a success, and the error text is empty unless the call failed.
    EXPECT_EQ(p.has_header(), r.result > 0) << r.name;
    EXPECT_EQ(p.error_text(), r.result < 0 ? "file size error" : "") << r.name;
    if (r.result > 0) {
      EXPECT_EQ(p.total_size(), r.file_size) << r.name;
    }
  }
}

TEST(ParserHeader, RefusesTablesNoCopyCanTrust) {
  const std::string good = make_segment_of(9, {10, 20, 30});
  // Unsealed edits: n = -1, offset(2) below offset(1), offset(1) past offset(3), and offset(0) =
  // -1. Each is reported with the same text as a plain size mismatch.
  const std::vector<std::function<void(std::string&)>> edits = {
      [](std::string& s) { set_n(s, -1); },
      [](std::string& s) { set_offset(s, 2, testing::offset_of(s, 1) - 1); },
      [](std::string& s) { set_offset(s, 1, testing::offset_of(s, 3) + 1); },
      [](std::string& s) { set_offset(s, 0, -1); },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    std::string s = good;
    edits[i](s);
    C_down_file_parser p("");
    EXPECT_EQ(p.set_header(bytes(s), uint32_t(s.size()), int64_t(s.size())), -1) << i;
    EXPECT_EQ(p.error_text(), "file size error") << i;
    EXPECT_FALSE(p.has_header()) << i;
  }
}

TEST(ParserHeader, LaterSuccessReplacesTheHeader) {
  const std::string a = make_segment_of(1, {10, 20});
  const std::string b = make_segment_of(2, {10, 20, 30});
  C_down_file_parser p("");
  ASSERT_GT(p.set_header(bytes(a), uint32_t(a.size()), int64_t(a.size())), 0);
  ASSERT_GT(p.set_header(bytes(b), uint32_t(b.size()), int64_t(b.size())), 0);
  EXPECT_EQ(p.total_size(), int64_t(b.size()));
  // A failed attempt keeps what was taken.
  EXPECT_EQ(p.set_header(bytes(a), uint32_t(a.size()), 1), -1);
  EXPECT_EQ(p.total_size(), int64_t(b.size()));
}

TEST(ParserHeader, BlockTimeFromParameters) {
  // With empty parameter text block_time is 20; a block_time key in the [source_info] section
  // overrides it.
  EXPECT_EQ(C_down_file_parser("").block_time(), 20);
  EXPECT_EQ(C_down_file_parser("[source_info]\nblock_time=8\n").block_time(), 8);
}

TEST_F(ParserTest, Locate) {
  struct row {
    int64_t offset;
    int32_t length;
    bool found;
    file_range out;
  };
  const int32_t hh = int32_t(h);
  // A start at 0 keeps the table, and the end (offset + length) is rounded up to the end of the
  // block holding it, capped at total. A start inside a block moves up to the next block start.
  // For {h + 100, 201}, the end h + 301 lies in block 2, which ends at h + 600, so the length is
  // 500. A start after the last block start has no block and fails.
  const std::vector<row> rows = {
      {0, 1, true, {0, hh + 100, 0}},
      {0, int32_t(total), true, {0, int32_t(total), 0}},
      {0, int32_t(total) + 5, true, {0, int32_t(total), 0}},
      {0, hh + 101, true, {0, hh + 300, 0}},
      {0, hh + 300, true, {0, hh + 300, 0}},
      {h + 50, 100, true, {h + 100, 200, 1}},  // inside block 0: block 1
      {h + 100, 1, true, {h + 100, 200, 1}},
      {h + 100, 201, true, {h + 100, 500, 1}},
      {h + 50, 1000, true, {h + 100, 900, 1}},
      {h + 50, 40, true, {h + 100, 0, 1}},     // ends before the block it found
      {h + 50, 50, true, {h + 100, 0, 1}},
      {h + 600, 1, true, {h + 600, 400, 3}},   // the last block's start
      {h + 601, 1, false, {}},                 // beyond the last start
      {-1, 10, false, {}},
  };
  for (const auto& r : rows) {
    const file_range out = locate(r.offset, r.length);
    EXPECT_EQ(found, r.found) << r.offset << "+" << r.length;
    if (r.found) {
      EXPECT_TRUE(same(out, r.out)) << r.offset << "+" << r.length << " -> " << out.offset << "+"
                                    << out.length << " #" << out.first_index;
    }
  }
  file_range all;
  // locate_all gives the whole file, from offset 0 with first index 0.
  ASSERT_TRUE(parser.locate_all(&all));
  EXPECT_TRUE(same(all, {0, int32_t(total), 0}));
}

TEST(ParserLocate, SingleBlockFileCannotBeCut) {
  // One 62-byte block after a 40-byte table: only a request starting at 0 is served, as the whole
  // file. A start inside the table or after the only block start fails, as does a parser with no
  // header.
  const std::string s = make_segment_of(1, {50});
  C_down_file_parser p("");
  ASSERT_GT(p.set_header(bytes(s), uint32_t(s.size()), int64_t(s.size())), 0);
  file_range out;
  EXPECT_FALSE(p.locate({5, 10, 0}, &out));
  EXPECT_FALSE(p.locate({int64_t(s.size()) - 1, 1, 0}, &out));
  ASSERT_TRUE(p.locate({0, 1, 0}, &out));
  EXPECT_TRUE(same(out, {0, int32_t(s.size()), 0}));
  C_down_file_parser none("");
  EXPECT_FALSE(none.locate({0, 1, 0}, &out));
}

TEST_F(ParserTest, CheckBlocksKeepsCompleteBlocksOnly) {
  const int32_t all = int32_t(total);
  struct row {
    const char* name;
    file_range range;
    int64_t from, to;  // the bytes received, as file positions
    bool ok;
    file_range out;
  };
  const int32_t hh = int32_t(h);
  // The bytes start at range.offset, and out keeps the longest prefix of the range made of
  // complete blocks, with the table when the range starts at 0. Example: 600 bytes from h + 100
  // hold block 1 (200) and block 2 (300) but only 100 of block 3's 400, so out is {h + 100, 500,
  // 1}. A cut table, or no complete block after a non-zero start, fails.
  const std::vector<row> rows = {
      {"everything", {0, all, 0}, 0, total, true, {0, all, 0}},
      {"header and part of block 0", {0, all, 0}, 0, h + 50, true, {0, hh, 0}},
      {"header and block 0 and a half", {0, all, 0}, 0, h + 200, true, {0, hh + 100, 0}},
      {"header cut short", {0, all, 0}, 0, h - 1, false, {}},
      {"block 1 in part", {h + 100, 900, 1}, h + 100, h + 250, false, {}},
      {"blocks 1 and 2, 3 in part", {h + 100, 900, 1}, h + 100, h + 700, true, {h + 100, 500, 1}},
      {"blocks 2 and 3", {h + 300, 700, 2}, h + 300, total, true, {h + 300, 700, 2}},
  };
  for (const auto& r : rows) {
    file_range out{};
    const bool ok = parser.check_blocks(r.range, bytes(file) + r.from, uint32_t(r.to - r.from), &out);
    EXPECT_EQ(ok, r.ok) << r.name;
    if (r.ok) {
      EXPECT_TRUE(same(out, r.out)) << r.name << ": " << out.offset << "+" << out.length;
    }
  }
}

TEST_F(ParserTest, CheckBlocksStopsAtAMalformedBlock) {
  std::string bad = file;
  // h + 106 is the last byte of block 1's big-endian payload length, so the length reads 189
  // instead of 188 and the block no longer ends where offset(2) says.
  bad[size_t(h) + 100 + 6] ^= 1;  // block 1 announces another length
  file_range out;
  // Checking stops at the first malformed block and still succeeds with what precedes it, the
  // table and block 0.
  ASSERT_TRUE(parser.check_blocks({0, int32_t(total), 0}, bytes(bad), uint32_t(total), &out));
  EXPECT_TRUE(same(out, {0, int32_t(h) + 100, 0}));
  // Fewer bytes than the header and one block header, even for a range past the header.
  EXPECT_FALSE(parser.check_blocks({h + 600, 400, 3}, bytes(file) + h + 600, uint32_t(h + 11), &out));
}

TEST_F(ParserTest, Verify) {
  const int32_t hh = int32_t(h);
  // verify is given only the range's own bytes, so the pointer is advanced to r.offset.
  auto verify = [&](const std::string& f, file_range r) {
    return parser.verify(bytes(f) + r.offset, uint32_t(r.length), r);
  };
  // A range passes when it starts at 0 or at a block start, ends on a block end, names the index
  // of its first block and has all its bytes.
  EXPECT_TRUE(verify(file, {0, hh + 100, 0}));
  EXPECT_TRUE(verify(file, {h + 100, 500, 1}));
  EXPECT_TRUE(verify(file, {0, int32_t(total), 0}));
  EXPECT_FALSE(verify(file, {h + 50, 550, 1}));   // not aligned
  EXPECT_FALSE(verify(file, {h + 100, 450, 1}));  // ends inside a block
  EXPECT_FALSE(verify(file, {h + 100, 500, 2}));  // wrong index
  EXPECT_FALSE(parser.verify(bytes(file), uint32_t(h + 99), {0, hh + 100, 0}));  // bytes missing
  // Flipping any single table byte, from the checksum to the last offset, must make a range
  // starting at 0 fail.
  for (int64_t at = 0; at < h; ++at) {
    std::string f = file;
    f[size_t(at)] ^= 0x40;
    EXPECT_FALSE(verify(f, {0, hh + 100, 0})) << "header byte " << at;
  }
  for (int64_t block_start : {h, h + 300, h + 600}) {
    std::string f = file;
    // +5 is the middle byte of the 3-byte length, so xor 1 changes L by 256.
    f[size_t(block_start) + 5] ^= 1;  // bytes 4-6: L
    EXPECT_FALSE(verify(f, {0, int32_t(total), 0})) << block_start;
  }
  C_down_file_parser none("");
  // Without a taken header nothing verifies.
  EXPECT_FALSE(none.verify(bytes(file), uint32_t(total), {0, int32_t(total), 0}));
}

}  // namespace
}  // namespace livepeer
