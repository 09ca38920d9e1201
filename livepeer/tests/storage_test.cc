// Segment storage: the table of start frames and the segment images with their block bitmaps.
#include "module/storage.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/segment_format.h"
#include "segment_maker.h"

namespace livepeer {
namespace {

using testing::bytes;
using testing::make_segment_of;

// Every start frame goes in with 7 as its second argument, which later reads back as time(); an
// image that already exists keeps its first value, as AddKeepsAnExistingImage shows.
std::unique_ptr<I_storage> storage_with(const std::vector<int64_t>& starts) {
  std::unique_ptr<I_storage> s(create_storage());
  for (int64_t f : starts) s->add(f, 7);
  return s;
}

TEST(Storage, StartFrameTable) {
  auto empty = storage_with({});
  EXPECT_EQ(empty->count(), 0);
  EXPECT_EQ(empty->first_start(), 0);  // looks like frame 0: callers use count()
  EXPECT_EQ(empty->next_start(5), -1);
  EXPECT_EQ(empty->get(5), nullptr);

  // Keys go in unsorted; the table keeps them ascending, as list_starts shows with -20, 100, 300.
  auto s = storage_with({300, -20, 100});
  struct row {
    int64_t from, next;
  };
  // next_start answers the lowest key for a frame below all keys, and the following key for a
  // frame that is itself a key; a frame between keys, like 150, or at or above the highest key
  // gives -1.
  for (const row& r : std::vector<row>{{-50, -20},   // below every key: the lowest
                                       {-20, 100},
                                       {100, 300},
                                       {150, -1},    // between keys
                                       {300, -1},    // the highest
                                       {400, -1}}) {  // above every key
    EXPECT_EQ(s->next_start(r.from), r.next) << r.from;
  }
  EXPECT_EQ(s->first_start(), -20);
  // Filled with 1 so the zero-room call can be seen to write nothing; list_starts returns how many
  // keys it wrote, at most the room given, in ascending order.
  int64_t out[4] = {1, 1, 1, 1};
  EXPECT_EQ(s->list_starts(out, 0), 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(s->list_starts(out, 2), 2);
  EXPECT_EQ(out[0], -20);
  EXPECT_EQ(out[1], 100);
  EXPECT_EQ(s->list_starts(out, 4), 3);
  EXPECT_EQ(out[2], 300);

  // remove_first drops the lowest key, -20; removing 300 leaves 100 alone, and removing the absent
  // 12345 changes nothing.
  s->remove_first();
  EXPECT_EQ(s->first_start(), 100);
  s->remove(300);
  s->remove(12345);
  EXPECT_EQ(s->count(), 1);
  EXPECT_FALSE(s->step());
}

// Adding a start frame that already has an image keeps that image, its header, its bitmap and its
// time: 7 stays although 99 is passed.
TEST(Storage, AddKeepsAnExistingImage) {
  const std::string seg = make_segment_of(50, {10});
  auto s = storage_with({50});
  I_file* f = s->get(50);
  // The buffer is allocated before set_header, at exactly the segment's size, which set_header
  // requires.
  ASSERT_NE(f->alloc(int32_t(seg.size())), nullptr);
  ASSERT_TRUE(f->set_header(bytes(seg), int32_t(seg.size()), peer_id{}));
  s->add(50, 99);
  EXPECT_EQ(s->get(50), f);
  EXPECT_EQ(f->time(), 7);
  EXPECT_NE(f->bitmap(), nullptr);
}

// One image holding a 3-block segment (blocks of 30, 40 and 50 bytes), header set.
class FileTest : public ::testing::Test {
 protected:
  // Payloads of 18, 28 and 38 bytes make blocks of 30, 40 and 50, so each block carries 12 bytes
  // over its payload; the blocks sit at frames 1000, 1001 and 1002.
  void SetUp() override {
    seg = make_segment_of(1000, {18, 28, 38});
    // h is where block 0 starts, in both the source bytes and the image.
    h = int32_t(testing::header_length_of(seg));
    storage->add(1000, 3);
    file = storage->get(1000);
    ASSERT_NE(file->alloc(int32_t(seg.size())), nullptr);
    ASSERT_TRUE(file->set_header(bytes(seg), int32_t(seg.size()), peer_id{}));
  }
  // Offsets past the header are the running sums of the block sizes: 0, 30 and 30 + 40 = 70.
  const uint8_t* block(int i) { return bytes(seg) + h + (i == 0 ? 0 : i == 1 ? 30 : 70); }

  std::string seg;
  int32_t h = 0;
  std::unique_ptr<I_storage> storage{create_storage()};
  I_file* file = nullptr;
};

// set_header accepts a length equal to the allocated size or just the table's bytes: 48 for this
// two-block segment, 32 for one with no blocks. One byte short, or an allocation one byte off the
// segment size, is refused.
TEST(StorageFile, HeaderMustDescribeTheAllocatedSize) {
  const std::string seg = make_segment_of(1, {10, 20});
  const std::string empty = testing::make_segment(1, {});
  struct row {
    const char* name;
    const std::string& data;
    int32_t alloc;  // 0: no alloc
    int32_t length;
    bool ok;
  };
  const int32_t size = int32_t(seg.size());
  const std::vector<row> rows = {
      {"exact", seg, size, size, true},
      {"only the table", seg, size, 48, true},
      {"table cut short", seg, size, 47, false},
      {"allocated one more", seg, size + 1, size, false},
      {"allocated one less", seg, size - 1, size, false},
      {"never allocated", seg, 0, size, false},
      {"n = 0, 24 bytes", empty, 32, 24, false},
      {"n = 0, 32 bytes", empty, 32, 32, true},
  };
  // Each row gets a fresh storage so a failed header cannot carry into the next row.
  for (const auto& r : rows) {
    auto s = storage_with({1});
    I_file* f = s->get(1);
    if (r.alloc) {
      ASSERT_NE(f->alloc(r.alloc), nullptr);
    }
    EXPECT_EQ(f->set_header(bytes(r.data), r.length, peer_id{}), r.ok) << r.name;
    // A bitmap and a nonzero header size exist only after set_header succeeds.
    EXPECT_EQ(f->bitmap() != nullptr, r.ok) << r.name;
    EXPECT_EQ(f->header_size(), r.ok ? int32_t(testing::header_length_of(r.data)) : 0) << r.name;
  }
}

// Block counts of -1 and 0x7FFFFFFF, offsets that run backwards, and a negative first offset are
// each refused, leaving no bitmap and no block writable.
TEST(StorageFile, HostileTablesRefused) {
  const std::string good = make_segment_of(1, {10, 20, 30});
  const std::vector<std::function<void(std::string&)>> edits = {
      [](std::string& s) { testing::set_n(s, -1); },
      [](std::string& s) { testing::set_n(s, 0x7FFFFFFF); },
      [](std::string& s) { testing::set_offset(s, 2, testing::offset_of(s, 1) - 1); },
      [](std::string& s) { testing::set_offset(s, 1, testing::offset_of(s, 3) + 1); },
      [](std::string& s) { testing::set_offset(s, 0, -8); },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    std::string s = good;
    // Each edit goes on a fresh copy, and the allocation matches the edited size, so only the
    // table can cause the refusal.
    edits[i](s);
    auto st = storage_with({1});
    I_file* f = st->get(1);
    ASSERT_NE(f->alloc(int32_t(s.size())), nullptr);
    EXPECT_FALSE(f->set_header(bytes(s), int32_t(s.size()), peer_id{})) << i;
    EXPECT_EQ(f->bitmap(), nullptr) << i;
    EXPECT_FALSE(f->put_block(1, bytes(s), 22, peer_id{})) << i;
  }
}

// Block 1 must arrive at exactly its 40 bytes; 39 bytes, 41 bytes and frame 999, which lies before
// the start frame, are all refused without setting a bit, and storing the same block twice
// succeeds but counts once.
TEST_F(FileTest, PutBlockChecksLengthAndCountsOnce) {
  const segment_bitmap* bm = file->bitmap();
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(bm->bit_count, 3);
  EXPECT_EQ(file->header_size(), h);
  EXPECT_FALSE(file->put_block(1001, block(1), 39, peer_id{}));
  EXPECT_FALSE(file->put_block(1001, block(1), 41, peer_id{}));
  EXPECT_FALSE(file->put_block(999, block(1), 40, peer_id{}));
  EXPECT_EQ(bm->set_count, 0);
  EXPECT_TRUE(file->put_block(1001, block(1), 40, peer_id{}));
  EXPECT_TRUE(file->put_block(1001, block(1), 40, peer_id{}));
  EXPECT_EQ(bm->set_count, 1);
  EXPECT_TRUE(bm->test(1));
  EXPECT_FALSE(is_complete(file));
  EXPECT_TRUE(file->put_block(1000, block(0), 30, peer_id{}));
  EXPECT_TRUE(file->put_block(1002, block(2), 50, peer_id{}));
  EXPECT_TRUE(is_complete(file));
  // With all blocks in, the image is byte for byte the source segment: set_header copied the table
  // and each block landed at its offset.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->buffer()), seg.size()), seg);
  EXPECT_TRUE(check_segment(file->buffer(), size_t(file->total_size())));
}

// put_blocks takes a run of count blocks from a frame and needs len to be their summed size: 40 +
// 50 = 90 from frame 1001, 30 + 40 + 50 = 120 from 1000. A run past the last block, a count of 0
// or -1, or 89 bytes is refused.
TEST_F(FileTest, PutBlocksRuns) {
  EXPECT_FALSE(file->put_blocks(1001, 3, block(1), 90));  // past the last block
  EXPECT_FALSE(file->put_blocks(1001, 0, block(1), 0));
  EXPECT_FALSE(file->put_blocks(1001, -1, block(1), 0));
  EXPECT_FALSE(file->put_blocks(1001, 2, block(1), 89));
  EXPECT_EQ(file->bitmap()->set_count, 0);
  EXPECT_TRUE(file->put_blocks(1001, 2, block(1), 90));
  EXPECT_EQ(file->bitmap()->set_count, 2);
  EXPECT_TRUE(file->put_blocks(1000, 3, block(0), 120));
  EXPECT_TRUE(is_complete(file));

  int32_t len = 0;
  EXPECT_EQ(file->blocks_data(1001, 2, &len), file->buffer() + h + 30);  // ends at the bit count
  EXPECT_EQ(len, 90);
  EXPECT_EQ(file->blocks_data(1001, 3, &len), nullptr);
  EXPECT_EQ(file->blocks_data(1001, 0, &len), nullptr);
  // A count of INT32_MAX is refused as well.
  EXPECT_EQ(file->blocks_data(1000, INT32_MAX, &len), nullptr);
}

// locate gives the offset from the start of the image and the length, here h + 30 and 40; frames
// before 1000 or after 1002, and index 3, answer -1 or null.
TEST_F(FileTest, BlockLookups) {
  int32_t len = 0;
  EXPECT_EQ(file->block_data(1002, &len), file->buffer() + h + 70);
  EXPECT_EQ(len, 50);
  EXPECT_EQ(file->block_data(1003, &len), nullptr);
  EXPECT_EQ(file->block_size(1001), 40);
  EXPECT_EQ(file->block_size(5), -1);
  std::pair<int32_t, int32_t> where;
  ASSERT_TRUE(file->locate(1001, &where));
  EXPECT_EQ(where, std::make_pair(h + 30, 40));
  EXPECT_FALSE(file->locate(1003, &where));
  EXPECT_EQ(file->frame_of(2), 1002);
  EXPECT_EQ(file->frame_of(3), -1);
  EXPECT_EQ(file->start_frame(), 1000);
  EXPECT_EQ(file->time(), 3);
}

// Each delta is added to the start frame: the blocks sit at -100, -60, -100 + 0x80000000 and -60
// again, so frame_of(3) is -60 and putting that frame refills block 1, leaving bit 3 unset and
// three bits counted.
TEST(StorageFile, IndexOfWithDeltas) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(testing::make_block(4));
  // The deltas are added as unsigned 32-bit values; a frame that occurs twice names its first
  // block only, so the later one can never be stored.
  const std::string seg = testing::make_segment(-100, blocks, {0, 40, 0x80000000u, 40});
  auto s = storage_with({-100});
  I_file* f = s->get(-100);
  ASSERT_NE(f->alloc(int32_t(seg.size())), nullptr);
  ASSERT_TRUE(f->set_header(bytes(seg), int32_t(seg.size()), peer_id{}));
  EXPECT_EQ(f->index_of(-100), 0);
  EXPECT_EQ(f->index_of(-60), 1);
  EXPECT_EQ(f->index_of(-100 + 0x80000000ll), 2);
  // Subtracting 0x80000000 finds nothing, since the delta is taken as unsigned.
  EXPECT_EQ(f->index_of(-100 - 0x80000000ll), -1);
  EXPECT_EQ(f->index_of(-99), -1);
  EXPECT_EQ(f->block_data(-99, nullptr), nullptr);
  for (int i = 0; i < 4; ++i) f->put_block(f->frame_of(i), bytes(blocks[size_t(i)]), 16, peer_id{});
  EXPECT_EQ(f->bitmap()->set_count, 3);
  EXPECT_FALSE(f->bitmap()->test(3));
}

// Until alloc and set_header run, size and buffer are empty; alloc(0) is refused, and after
// alloc(64) there is a buffer but every block lookup still fails for lack of a table.
TEST(StorageFile, BeforeTheHeaderEverythingFails) {
  auto s = storage_with({1});
  I_file* f = s->get(1);
  EXPECT_EQ(f->total_size(), 0);
  EXPECT_EQ(f->buffer(), nullptr);
  EXPECT_EQ(f->alloc(0), nullptr);
  ASSERT_NE(f->alloc(64), nullptr);
  EXPECT_EQ(f->total_size(), 64);
  EXPECT_EQ(f->bitmap(), nullptr);
  EXPECT_EQ(f->header_size(), 0);
  EXPECT_EQ(f->index_of(1), -1);
  EXPECT_EQ(f->block_size(1), -1);
  EXPECT_EQ(f->frame_of(0), -1);
  EXPECT_EQ(f->blocks_data(1, 1, nullptr), nullptr);
  EXPECT_FALSE(f->put_blocks(1, 1, nullptr, 0));
  EXPECT_FALSE(f->locate(1, nullptr));
}

// A second alloc discards the header and bitmap, so the block stored earlier no longer counts once
// the header is set again; reset then releases the buffer itself.
TEST_F(FileTest, ResetAndAllocStartOver) {
  ASSERT_TRUE(file->put_block(1000, block(0), 30, peer_id{}));
  ASSERT_NE(file->alloc(int32_t(seg.size())), nullptr);
  EXPECT_EQ(file->bitmap(), nullptr);
  EXPECT_EQ(file->header_size(), 0);
  ASSERT_TRUE(file->set_header(bytes(seg), int32_t(seg.size()), peer_id{}));
  EXPECT_EQ(file->bitmap()->set_count, 0);
  file->reset();
  EXPECT_EQ(file->total_size(), 0);
  EXPECT_EQ(file->buffer(), nullptr);
  EXPECT_EQ(file->bitmap(), nullptr);
}

// A table with no blocks gives a zero-bit bitmap, which is_complete treats as never complete.
TEST(StorageFile, NoBlockSegmentNeverCompletes) {
  const std::string seg = testing::make_segment(9, {});
  auto s = storage_with({9});
  I_file* f = s->get(9);
  ASSERT_NE(f->alloc(int32_t(seg.size())), nullptr);
  ASSERT_TRUE(f->set_header(bytes(seg), int32_t(seg.size()), peer_id{}));
  EXPECT_EQ(f->bitmap()->bit_count, 0);
  EXPECT_FALSE(is_complete(f));
}

// reset(10) takes two bytes, ten bits rounded up; set answers true only for a bit newly set in
// range, and bit 9 lands in byte 1 as 0x02. A negative size resets to zero bits, which complete()
// reports as false.
TEST(SegmentBitmap, Bits) {
  segment_bitmap b;
  b.reset(10);
  EXPECT_EQ(b.bytes.size(), 2u);
  EXPECT_TRUE(b.set(0));
  EXPECT_TRUE(b.set(9));
  EXPECT_FALSE(b.set(9));
  EXPECT_FALSE(b.set(10));
  EXPECT_FALSE(b.set(-1));
  EXPECT_EQ(b.set_count, 2);
  EXPECT_EQ(b.bytes[0], 0x01);
  EXPECT_EQ(b.bytes[1], 0x02);  // least significant bit first
  b.reset(-3);
  EXPECT_EQ(b.bit_count, 0);
  EXPECT_TRUE(b.bytes.empty());
  EXPECT_FALSE(b.complete());
}

}  // namespace
}  // namespace livepeer
