/*
 * Tests the disk-cache index through its public calls and its byte image. Covered are slot handout
 * order, least-recently-used eviction, block-tag marking, and writing then loading images byte for
 * byte. A FakeClock in the fixture sets the times the index records, so last-used values are exact
 * numbers such as 1000 or 1060. Images are written into a zero-filled 28005-byte slot area and
 * read back with little-endian helpers. Damaged images must be refused without changing the index
 * that tried to load them.
 */
#include "datavault/disk_file_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "fake_clock.h"

namespace {

// A 5-byte header plus 500 slots of 56 bytes: 5 + 500 * 56 = 28005, the value the header also
// records as the slot-area size.
constexpr size_t kArea = 28005;
constexpr uint32_t kMiB = 1048576;

// The number as 32 zero-padded lowercase hex digits, so each i gives a distinct full-length MD5
// text.
std::string Md5(int i) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", i);
  return text;
}

// Returns 0xFFFF, which is never a used slot, when the MD5 is unknown, so a failed lookup also
// fails the slot check. The lookup itself refreshes the entry's last-used time.
uint16_t Slot(DiskFileInfo& index, const std::string& md5) {
  DiskFileInfo::FileStatusInfo* info = index.GetDiskFileInfo(md5);
  EXPECT_NE(nullptr, info) << md5;
  return info ? info->slot : 0xFFFF;
}

struct Image {
  std::vector<uint8_t> area;
  std::string tags;
  std::vector<uint8_t> Whole() const {
    // The complete image that Init loads: the slot area followed directly by the tag text.
    std::vector<uint8_t> whole(area);
    whole.insert(whole.end(), tags.begin(), tags.end());
    return whole;
  }
};

Image Write(DiskFileInfo& index) {
  Image image;
  // Zero-filled first so that free slots read as free. The check below shows the call leaves the
  // caller's pointer where it was.
  image.area.assign(kArea, 0);
  uint8_t* buffer = image.area.data();
  EXPECT_TRUE(index.getAllFileInfo(buffer, image.tags));
  EXPECT_EQ(image.area.data(), buffer);
  return image;
}

// Little-endian reads built up from bytes: Le32 from two Le16 reads, and Le64 from two Le32 reads.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(Le16(b, at)) | (uint32_t(Le16(b, at + 2)) << 16);
}
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  return uint64_t(Le32(b, at)) | (uint64_t(Le32(b, at + 4)) << 32);
}
// Byte offset of slot k, past the 5-byte header: for example, SlotAt(3) is 5 + 168 = 173.
size_t SlotAt(int k) { return 5 + 56 * size_t(k); }

// An index made fresh with Init(nullptr), on a clock the test drives.
class DiskIndex : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(index_.Init(nullptr, 0)); }

  // Starts at 1000, which is the last-used time of every file set before a test moves the clock.
  FakeClock clock_{1000};
  DiskFileInfo index_{1};
};

struct BlockCase {
  uint32_t size;
  uint16_t blocks;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.size; }

class DiskIndexBlocks : public DiskIndex, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(DiskIndexBlocks, TagHasOneCharacterPerBlock) {
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1), GetParam().size));
  DiskFileInfo::FileStatusInfo* info = index_.GetDiskFileInfo(Md5(1));
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(GetParam().blocks, info->tag_length);
  EXPECT_EQ(std::string(GetParam().blocks, '0'), info->tag);
  EXPECT_EQ(GetParam().size, info->size);
}

// Blocks are 131072 bytes, rounded up: 131073 bytes need 2, and the largest 32-bit size,
// 4294967295, needs 4294967296 / 131072 = 32768.
INSTANTIATE_TEST_SUITE_P(Sizes, DiskIndexBlocks,
                         ::testing::Values(BlockCase{1, 1}, BlockCase{131072, 1},
                                           BlockCase{131073, 2}, BlockCase{4294967295u, 32768}));

TEST_F(DiskIndex, SlotsAreHandedOutInQueueOrder) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(index_.SetDiskFileInfo(Md5(i), 1000));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(i, Slot(index_, Md5(i)));

  ASSERT_TRUE(index_.DelDiskFileInfo(Md5(1)));
  for (int i = 3; i < 500; ++i) ASSERT_TRUE(index_.SetDiskFileInfo(Md5(i), 1000));
  EXPECT_EQ(499, Slot(index_, Md5(499)));
  // Slot 1 went to the back of the queue, behind 3..499, so it is the one free slot left when a
  // 500th live file arrives.
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(500), 1000));
  EXPECT_EQ(1, Slot(index_, Md5(500)));
  EXPECT_EQ(500u, index_.GetDiskFileCount());

  // A slot freed earlier is reused before one freed later.
  ASSERT_TRUE(index_.DelDiskFileInfo(Md5(7)));
  ASSERT_TRUE(index_.DelDiskFileInfo(Md5(4)));
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(600), 1000));
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(601), 1000));
  EXPECT_EQ(7, Slot(index_, Md5(600)));
  EXPECT_EQ(4, Slot(index_, Md5(601)));
}

struct FullCase {
  const char* name;
  bool distinct_times;  // each file one second after the previous one, else all at once
  int touched;          // a file read again later, or -1
  int gives_way;        // the file whose slot the newcomer gets
};
void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class DiskIndexFull : public DiskIndex, public ::testing::WithParamInterface<FullCase> {};

TEST_P(DiskIndexFull, LeastRecentlyUsedGivesWay) {
  const FullCase& c = GetParam();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(index_.SetDiskFileInfo(Md5(i), 1000 + i));
    if (c.distinct_times) clock_.advance(1);
  }
  // Puts every insertion well in the past, so that a read made now is the most recent use in the
  // index.
  clock_.advance(100);
  if (c.touched >= 0) {
    // A 1000-byte file has a single block, so its tag is "0". Reading the tag refreshes the file's
    // last-used time, so that file stops being the oldest.
    EXPECT_EQ("0", index_.GetDiskFileDownLoadTag(Md5(c.touched)));
  }

  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1000), 5000));
  EXPECT_EQ(c.gives_way, Slot(index_, Md5(1000)));
  EXPECT_EQ(nullptr, index_.GetDiskFileInfo(Md5(c.gives_way)));
  EXPECT_EQ("", index_.GetDiskFileDownLoadTag(Md5(c.gives_way)));
  EXPECT_EQ(500u, index_.GetDiskFileCount());

  // Still one file per slot: the image loads, and it holds 500 files.
  Image image = Write(index_);
  std::vector<uint8_t> whole = image.Whole();
  DiskFileInfo loaded(0);
  ASSERT_TRUE(loaded.Init(whole.data(), whole.size()));
  EXPECT_EQ(500u, loaded.GetDiskFileCount());
}

// With distinct times file 0 is the oldest, and touching it makes file 1 the oldest. With equal
// times the lowest slot gives way, so again slot 0, or slot 1 once file 0 has been refreshed.
INSTANTIATE_TEST_SUITE_P(Cases, DiskIndexFull,
                         ::testing::Values(FullCase{"OldestFirst", true, -1, 0},
                                           FullCase{"ReadRefreshes", true, 0, 1},
                                           FullCase{"TiesGoToLowestSlot", false, -1, 0},
                                           FullCase{"TieAfterRefresh", false, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiskIndexWithoutInit, HasNoSlotToGive) {
  DiskFileInfo index(1);
  // Without Init the free-slot queue is empty and no file is indexed, so there is neither a free
  // slot nor one to evict.
  EXPECT_FALSE(index.SetDiskFileInfo(Md5(1), 1000));
  EXPECT_EQ(0u, index.GetDiskFileCount());
  EXPECT_EQ(nullptr, index.GetDiskFileInfo(Md5(1)));
}

TEST_F(DiskIndex, SetRefusesEmptyMd5AndZeroSize) {
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1), 1000));
  EXPECT_FALSE(index_.SetDiskFileInfo("", 1000));
  EXPECT_FALSE(index_.SetDiskFileInfo(Md5(2), 0));
  // A zero size is refused even for a known MD5, which keeps its old size of 1000, as checked
  // below.
  EXPECT_FALSE(index_.SetDiskFileInfo(Md5(1), 0));
  EXPECT_EQ(1u, index_.GetDiskFileCount());
  EXPECT_EQ(nullptr, index_.GetDiskFileInfo(Md5(2)));
  EXPECT_EQ(1000u, index_.GetDiskFileInfo(Md5(1))->size);
}

TEST_F(DiskIndex, SetOfAKnownMd5KeepsCountAndTag) {
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1), kMiB));
  ASSERT_TRUE(index_.SetDiskFileDownLoadTagOffset(Md5(1), 0, 1));
  clock_.advance(60);
  // 1 MiB is 8 blocks, and the mark at offset 0 made the tag "10000000". Resizing to 3 MiB keeps
  // that 8-character tag rather than building 24 blocks. Last used becomes 1000 + 60 = 1060.
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1), 3 * kMiB));
  EXPECT_EQ(1u, index_.GetDiskFileCount());
  DiskFileInfo::FileStatusInfo* info = index_.GetDiskFileInfo(Md5(1));
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(3u * kMiB, info->size);
  EXPECT_EQ(1060, info->last_used);
  EXPECT_EQ(8, info->tag_length);
  EXPECT_EQ("10000000", info->tag);
}

TEST_F(DiskIndex, Md5TextIsCutOrZeroFilledToThirtyTwo) {
  const std::string long_text = Md5(5) + "tail";
  ASSERT_TRUE(index_.SetDiskFileInfo("abc", 10));
  ASSERT_TRUE(index_.SetDiskFileInfo(long_text, 10));
  EXPECT_EQ(std::string("abc") + std::string(29, '\0'),
            std::string(index_.GetDiskFileInfo("abc")->md5, 32));
  EXPECT_EQ(Md5(5), std::string(index_.GetDiskFileInfo(long_text)->md5, 32));
  // The map key is the full text given, so only the first 32 characters being stored does not make
  // Md5(5) a known name.
  EXPECT_EQ(nullptr, index_.GetDiskFileInfo(Md5(5)));  // the key is the text as given

  // After a round trip a short text is still its own key; the long one is its first 32.
  Image image = Write(index_);
  std::vector<uint8_t> whole = image.Whole();
  DiskFileInfo loaded(1);
  ASSERT_TRUE(loaded.Init(whole.data(), whole.size()));
  // After loading, keys come from the 32 stored bytes: the zero fill is not part of "abc", and the
  // long text is now known by its first 32 characters.
  EXPECT_NE(nullptr, loaded.GetDiskFileInfo("abc"));
  EXPECT_NE(nullptr, loaded.GetDiskFileInfo(Md5(5)));
}

TEST_F(DiskIndex, DeleteFreesTheSlot) {
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1), 1000));
  EXPECT_FALSE(index_.DelDiskFileInfo(""));
  EXPECT_TRUE(index_.DelDiskFileInfo(Md5(2)));  // unknown: true, nothing changes
  EXPECT_EQ(1u, index_.GetDiskFileCount());
  EXPECT_TRUE(index_.DelDiskFileInfo(Md5(1)));
  EXPECT_EQ(0u, index_.GetDiskFileCount());
  EXPECT_EQ(nullptr, index_.GetDiskFileInfo(Md5(1)));
  EXPECT_EQ("", index_.GetDiskFileDownLoadTag(Md5(1)));
  // Marking an unknown MD5 is refused, unlike deleting one.
  EXPECT_FALSE(index_.SetDiskFileDownLoadTagOffset(Md5(1), 0, 1));
}

struct MarkCase {
  const char* name;
  int64_t offset;
  uint32_t length;
  bool result;
  const char* tag;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class DiskIndexMark : public DiskIndex, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(DiskIndexMark, MarksBlocksOfTheRun) {
  const MarkCase& c = GetParam();
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1), kMiB));  // 8 blocks
  clock_.advance(10);
  EXPECT_EQ(c.result, index_.SetDiskFileDownLoadTagOffset(Md5(1), c.offset, c.length));
  EXPECT_EQ(c.tag, index_.GetDiskFileDownLoadTag(Md5(1)));
  clock_.advance(10);
  DiskFileInfo::FileStatusInfo* info = index_.GetDiskFileInfo(Md5(1));
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(8, info->tag_length);
  EXPECT_EQ(1010, info->last_used);  // refreshed by the tag read either way
}

// Offset 262144 is block 2, and 262145 bytes round up to 3 blocks, so positions 2..4 are marked.
// The block count comes from the length alone, so offset 100 with 131072 bytes marks only block 0.
// Offset 917504 is block 7, the last one, and the rest of the long run is cut. An offset equal to
// the size is accepted but points at position 8, past the tag, so nothing is marked.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskIndexMark,
    ::testing::Values(
        MarkCase{"RunOverThreeBlocks", 262144, 262145, true, "00111000"},
        MarkCase{"FirstByte", 0, 1, true, "10000000"},
        MarkCase{"LastByte", kMiB - 1, 1, true, "00000001"},
        MarkCase{"UnalignedRunCountsByLength", 100, 131072, true, "10000000"},
        MarkCase{"RunPastTheEndIsCut", 917504, 4294967295u, true, "00000001"},
        MarkCase{"OffsetEqualToSize", kMiB, 3 * 131072, true, "00000000"},
        MarkCase{"OffsetPastSize", kMiB + 1, 1, false, "00000000"},
        MarkCase{"NegativeOffset", -1, 131072, false, "00000000"},
        MarkCase{"MostNegativeOffset", std::numeric_limits<int64_t>::min(), 1, false, "00000000"},
        MarkCase{"ZeroLength", 0, 0, true, "00000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiskIndex, MarkRefreshesLastUsedOnlyWhenItMarks) {
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1), kMiB));
  clock_.set(2000);
  EXPECT_FALSE(index_.SetDiskFileDownLoadTagOffset(Md5(1), -1, 1));
  EXPECT_FALSE(index_.SetDiskFileDownLoadTagOffset(Md5(2), 0, 1));
  // Both refused marks left last used at the 1000 set by SetDiskFileInfo, even though the clock
  // had moved to 2000.
  EXPECT_EQ(1000, index_.GetDiskFileInfo(Md5(1))->last_used);
  clock_.set(3000);
  // A zero-length mark succeeds and refreshes last used, to 3000, although no position changes.
  EXPECT_TRUE(index_.SetDiskFileDownLoadTagOffset(Md5(1), 0, 0));
  clock_.set(4000);
  EXPECT_EQ(3000, index_.GetDiskFileInfo(Md5(1))->last_used);
}

TEST_F(DiskIndex, GetShowsLastUsedFromBeforeTheCall) {
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(1), 300000));
  EXPECT_EQ(nullptr, index_.GetDiskFileInfo(""));
  EXPECT_EQ(nullptr, index_.GetDiskFileInfo(Md5(2)));

  clock_.set(2000);
  DiskFileInfo::FileStatusInfo* info = index_.GetDiskFileInfo(Md5(1));
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(0, info->slot);
  EXPECT_EQ(Md5(1), std::string(info->md5, 32));
  EXPECT_EQ(300000u, info->size);
  // 300000 bytes round up to 3 blocks of 131072.
  EXPECT_EQ(3, info->tag_length);
  EXPECT_EQ("000", info->tag);
  EXPECT_EQ(1000, info->last_used);

  clock_.set(3000);
  // The read at 2000 stored 2000, and this call shows that value. The tag read below refreshes to
  // 4000, and the next read, also made at 4000, shows it.
  EXPECT_EQ(2000, index_.GetDiskFileInfo(Md5(1))->last_used);
  clock_.set(4000);
  EXPECT_EQ("000", index_.GetDiskFileDownLoadTag(Md5(1)));
  EXPECT_EQ(4000, index_.GetDiskFileInfo(Md5(1))->last_used);
}

// A populated index: files in slots 0, 1, 3 and 4 (slot 2 freed), various sizes, marks and times.
class DiskImage : public DiskIndex {
 protected:
  void SetUp() override {
    DiskIndex::SetUp();
    // Block counts: 1, 3, 40, 32768 and 2. File 2, with 40 blocks, is deleted below, so its slot
    // is freed.
    const uint32_t sizes[] = {1, 300000, 5 * kMiB, 4294967295u, 131073};
    for (int i = 0; i < 5; ++i) {
      // File 3 gets a negative time, -5, so the round trip also has to carry a signed 64-bit
      // last-used value.
      clock_.set(i == 3 ? -5 : 1000 + 7 * i);
      ASSERT_TRUE(index_.SetDiskFileInfo(Md5(i), sizes[i]));
    }
    ASSERT_TRUE(index_.SetDiskFileDownLoadTagOffset(Md5(1), 131072, 1));
    // Offset 4294667295 falls in block 32765, and 300000 bytes need 3 blocks, so positions
    // 32765..32767 are marked: exactly the tag's last three.
    ASSERT_TRUE(index_.SetDiskFileDownLoadTagOffset(Md5(3), 4294967295ll - 300000, 300000));
    ASSERT_TRUE(index_.DelDiskFileInfo(Md5(2)));
    clock_.set(5000);
  }
};

TEST_F(DiskImage, RoundTripKeepsFilesSlotsSizesTagsAndTimes) {
  Image image = Write(index_);
  std::vector<uint8_t> whole = image.Whole();
  DiskFileInfo loaded(9);
  ASSERT_TRUE(loaded.Init(whole.data(), whole.size()));
  EXPECT_EQ(4u, loaded.GetDiskFileCount());

  Image again = Write(loaded);
  EXPECT_EQ(image.area, again.area);  // header (version 1 from the image), slots, times
  EXPECT_EQ(image.tags, again.tags);

  const int slots[] = {0, 1, -1, 3, 4};
  for (int i : {0, 1, 3, 4}) {
    DiskFileInfo::FileStatusInfo* want = index_.GetDiskFileInfo(Md5(i));
    ASSERT_NE(nullptr, want);
    // Copied before the next lookup, because GetDiskFileInfo returns one shared record that the
    // next successful call refills.
    const DiskFileInfo::FileStatusInfo expected = *want;
    DiskFileInfo::FileStatusInfo* got = loaded.GetDiskFileInfo(Md5(i));
    ASSERT_NE(nullptr, got) << i;
    EXPECT_EQ(slots[i], got->slot);
    EXPECT_EQ(expected.size, got->size);
    EXPECT_EQ(expected.tag, got->tag);
    EXPECT_EQ(expected.tag_length, got->tag_length);
    EXPECT_EQ(expected.last_used, got->last_used);
  }
  // File 1's mark at offset 131072 set block 1 of its 3.
  EXPECT_EQ("010", loaded.GetDiskFileDownLoadTag(Md5(1)));

  // Free slots come back in ascending order: the freed slot 2 first.
  ASSERT_TRUE(loaded.SetDiskFileInfo(Md5(10), 1));
  ASSERT_TRUE(loaded.SetDiskFileInfo(Md5(11), 1));
  EXPECT_EQ(2, Slot(loaded, Md5(10)));
  EXPECT_EQ(5, Slot(loaded, Md5(11)));
}

TEST_F(DiskImage, TagOffsetIsTheRunningSumOfTagLengths) {
  Image image = Write(index_);
  EXPECT_EQ(1, image.area[0]);
  EXPECT_EQ(4, Le16(image.area, 1));
  EXPECT_EQ(28005, Le16(image.area, 3));
  uint32_t sum = 0;
  for (int k = 0; k < 500; ++k) {
    // A slot is used when its size field at byte 34 is non-zero. The slot number sits at byte 0,
    // the tag end at 42 and the tag length at 46.
    if (Le64(image.area, SlotAt(k) + 34) == 0) continue;
    EXPECT_EQ(k, Le16(image.area, SlotAt(k)));
    sum += Le16(image.area, SlotAt(k) + 46);
    EXPECT_EQ(sum, Le32(image.area, SlotAt(k) + 42)) << "slot " << k;
  }
  // Tag lengths of slots 0, 1, 3 and 4 in order: 1, 3, 32768 and 2. The running sum ends where the
  // tag text ends.
  EXPECT_EQ(1u + 3 + 32768 + 2, sum);
  EXPECT_EQ(sum, image.tags.size());
  // The freed slot is not written.
  EXPECT_EQ(std::vector<uint8_t>(56, 0),
            std::vector<uint8_t>(image.area.begin() + SlotAt(2), image.area.begin() + SlotAt(3)));
}

TEST_F(DiskIndex, SlotRecordBytes) {
  // Three files come and go, so that the next one lands in slot 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(index_.SetDiskFileInfo(Md5(i), 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(index_.DelDiskFileInfo(Md5(i)));
  clock_.set(0x65000000);
  ASSERT_TRUE(index_.SetDiskFileInfo("0123456789abcdef0123456789abcdef", 300000));
  ASSERT_TRUE(index_.SetDiskFileDownLoadTagOffset("0123456789abcdef0123456789abcdef", 131072, 1));

  Image image = Write(index_);
  // Version 1, a count of 1, and 28005 = 0x6D65, each stored low byte first.
  const std::vector<uint8_t> header = {0x01, 0x01, 0x00, 0x65, 0x6D};
  EXPECT_EQ(header, std::vector<uint8_t>(image.area.begin(), image.area.begin() + 5));
  std::vector<uint8_t> want = {0x03, 0x00};
  for (char c : std::string("0123456789abcdef0123456789abcdef")) want.push_back(uint8_t(c));
  // 300000 = 0x0493E0, and its 3 blocks make the tag text end at 3. The clock value set above is
  // stored low byte first.
  for (uint8_t b : {0xE0, 0x93, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,  // size 300000
                    0x03, 0x00, 0x00, 0x00,                          // tag ends at 3
                    0x03, 0x00,                                      // 3 blocks
                    0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00})  // last used
    want.push_back(b);
  ASSERT_EQ(56u, want.size());
  EXPECT_EQ(want, std::vector<uint8_t>(image.area.begin() + SlotAt(3),
                                       image.area.begin() + SlotAt(4)));
  EXPECT_EQ("010", image.tags);
  // Slots 0..2 were freed, so their bytes stay as the caller zero-filled them.
  for (size_t i = SlotAt(0); i < SlotAt(3); ++i) ASSERT_EQ(0, image.area[i]) << i;
}

TEST_F(DiskImage, TagsAreAppendedToTheCallersText) {
  std::vector<uint8_t> area(kArea, 0);
  uint8_t* buffer = area.data();
  std::string tags = "prefix";
  ASSERT_TRUE(index_.getAllFileInfo(buffer, tags));
  // The tags are appended after the text already in the string, which is not cleared first.
  EXPECT_EQ("prefix" + Write(index_).tags, tags);
  uint8_t* null_buffer = nullptr;
  EXPECT_FALSE(index_.getAllFileInfo(null_buffer, tags));
}

struct BadImageCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
};
void PrintTo(const BadImageCase& c, std::ostream* os) { *os << c.name; }

// Byte 3 is the high byte of the slot-area size, so 0x64 turns 28005 into 0x6465. Popping the last
// byte leaves the tag text one short, and 0xFFFF as slot 4's tag length overruns it. Copying slot
// 0's 32 MD5 bytes over slot 4's makes one name appear twice. Byte 1 is the count's low byte, so
// the count of 4 becomes 5 or 3.
const BadImageCase kBadImages[] = {
    {"ShorterThanSlotArea", [](std::vector<uint8_t>& b) { b.resize(kArea - 1); }},
    {"Empty", [](std::vector<uint8_t>& b) { b.clear(); }},
    {"SlotAreaSize", [](std::vector<uint8_t>& b) { b[3] = 0x64; }},
    {"SlotNumberNotItsPosition", [](std::vector<uint8_t>& b) { b[SlotAt(1)] = 7; }},
    {"TagsRunPastTheEnd", [](std::vector<uint8_t>& b) { b.pop_back(); }},
    {"TagLengthRunsPastTheEnd",
     [](std::vector<uint8_t>& b) { b[SlotAt(4) + 46] = b[SlotAt(4) + 47] = 0xFF; }},
    {"SameMd5InTwoSlots",
     [](std::vector<uint8_t>& b) {
       std::copy(b.begin() + SlotAt(0) + 2, b.begin() + SlotAt(0) + 34, b.begin() + SlotAt(4) + 2);
     }},
    {"CountAboveUsedSlots", [](std::vector<uint8_t>& b) { b[1] += 1; }},
    {"CountBelowUsedSlots", [](std::vector<uint8_t>& b) { b[1] -= 1; }},
};

class DiskBadImage : public DiskImage, public ::testing::WithParamInterface<BadImageCase> {};

TEST_P(DiskBadImage, IsRefusedAndChangesNothing) {
  std::vector<uint8_t> good = Write(index_).Whole();
  std::vector<uint8_t> bad = good;
  GetParam().damage(bad);

  // This index never ran Init, so it has no files and no free slots. The image written before the
  // call is its empty state with version 5.
  DiskFileInfo target(5);
  Image before = Write(target);
  EXPECT_FALSE(target.Init(bad.data(), bad.size()));
  Image after = Write(target);
  EXPECT_EQ(before.area, after.area);
  EXPECT_EQ(before.tags, after.tags);
  EXPECT_FALSE(target.SetDiskFileInfo(Md5(20), 1));  // no free slot was queued either

  // Nothing half-loaded stands in the way of a good image.
  ASSERT_TRUE(target.Init(good.data(), good.size()));
  EXPECT_EQ(4u, target.GetDiskFileCount());
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskBadImage, ::testing::ValuesIn(kBadImages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiskImage, SecondInitIsRefused) {
  std::vector<uint8_t> good = Write(index_).Whole();
  Image before = Write(index_);
  // Init is refused once the index has slots, even for a null image. Otherwise the free-slot queue
  // would be rebuilt.
  EXPECT_FALSE(index_.Init(good.data(), good.size()));
  EXPECT_FALSE(index_.Init(nullptr, 0));
  Image after = Write(index_);
  EXPECT_EQ(before.area, after.area);
  EXPECT_EQ(before.tags, after.tags);
  // The free-slot queue is the old one: slot 2 went to its back, so the next file gets slot 5.
  ASSERT_TRUE(index_.SetDiskFileInfo(Md5(10), 1));
  EXPECT_EQ(5, Slot(index_, Md5(10)));
}

TEST_F(DiskImage, CopiesOwnTheirRecords) {
  DiskFileInfo copy(index_);
  Image original = Write(index_);
  Image copied = Write(copy);
  EXPECT_EQ(original.area, copied.area);
  EXPECT_EQ(original.tags, copied.tags);

  ASSERT_TRUE(copy.SetDiskFileDownLoadTagOffset(Md5(0), 0, 1));
  // Changes to the copy must not reach the original: its file 0 tag stays "0" and file 1 stays
  // known.
  ASSERT_TRUE(copy.DelDiskFileInfo(Md5(1)));
  EXPECT_EQ("0", index_.GetDiskFileDownLoadTag(Md5(0)));
  EXPECT_NE(nullptr, index_.GetDiskFileInfo(Md5(1)));

  DiskFileInfo assigned(7);
  ASSERT_TRUE(assigned.Init(nullptr, 0));
  ASSERT_TRUE(assigned.SetDiskFileInfo(Md5(99), 1));
  // Assignment replaces the target's own file, Md5(99), with the source's four files.
  assigned = index_;
  EXPECT_EQ(nullptr, assigned.GetDiskFileInfo(Md5(99)));
  EXPECT_EQ(Write(index_).area, Write(assigned).area);
  DiskFileInfo& same = assigned;
  // Self-assignment keeps the four files, instead of clearing them before copying from itself.
  assigned = same;
  EXPECT_EQ(4u, assigned.GetDiskFileCount());
  // Each index frees its own records: AddressSanitizer sees no double free at scope end.
}

}  // namespace
