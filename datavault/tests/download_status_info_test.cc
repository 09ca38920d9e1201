/*
 * Tests DownloadStatusInfo, a table of status records keyed by byte strings. SetDownloadStatus
 * adds a record field by field into the one stored under its key, or stores it if the key is new.
 * GetDownloadStatus returns a pointer into the stored record or null, and GetAllDownloadStatus
 * returns the field-wise sum over all keys in a record tied to the calling thread. The
 * parameterized suite checks the sums, including unsigned wraparound, and the plain tests check
 * lookup, pointer stability, thread ownership, copying and the record's size.
 */
#include "datavault/download_status_info.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "status_test_util.h"

namespace {

// Builds records with only a few fields set and the rest zeroed by value-initialization, so
// expected sums can be written field by field.
status Speed(float speed, uint32_t count, uint64_t length) {
  status s{};
  s.http_download_speed = speed;
  s.http_accelerator_count = count;
  s.total_filelength = length;
  return s;
}

status Downloaded(uint64_t bytes) {
  status s{};
  s.total_downloaded = bytes;
  return s;
}

status Counts(uint32_t accelerators, uint32_t backups) {
  status s{};
  s.http_accelerator_count = accelerators;
  s.p2p_backup_count = backups;
  return s;
}

status AllFields(float f, uint32_t u, uint64_t l) {
  // The braces must follow status's declared field order, which the f, u, f, f, u, u, u, l, l, l
  // sequence mirrors, so that every field gets a value.
  return status{f, u, f, f, u, u, u, l, l, l};
}

// One table row: records to set in order and the sum expected afterwards; PrintTo makes failures
// show the name instead of raw bytes.
struct SumCase {
  const char* name;
  std::vector<status> records;
  status sum;
};
void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

// Worked sums: 4294967295 + 1 becomes 4294967296 in the 64-bit total_downloaded, while the 32-bit
// counts wrap, 4294967295 + 1 to 0 and 7 + 4294967295 to 6. An empty table sums to all zeros.
const SumCase kSumCases[] = {
    {"SpeedsCountsLengths", {Speed(1.5f, 1, 100), Speed(2.0f, 2, 50)}, Speed(3.5f, 3, 150)},
    {"U64Carries", {Downloaded(4294967295u), Downloaded(1)}, Downloaded(4294967296u)},
    {"U32Wraps", {Counts(4294967295u, 7), Counts(1, 4294967295u)}, Counts(0, 6)},
    {"EveryField", {AllFields(0.25f, 3, 1ull << 40), AllFields(0.5f, 4, 5)},
     AllFields(0.75f, 7, (1ull << 40) + 5)},
    {"Empty", {}, status{}},
};

// Each case runs twice: all records under one key (SetDownloadStatus adds into the stored record)
// and each under its own key (GetAllDownloadStatus sums them).
class StatusSum : public ::testing::TestWithParam<std::tuple<SumCase, bool>> {};

TEST_P(StatusSum, AddsFieldByField) {
  const SumCase& c = std::get<0>(GetParam());
  const bool one_key = std::get<1>(GetParam());
  DownloadStatusInfo table;
  for (size_t i = 0; i < c.records.size(); ++i) {
    // With one_key every record lands on k.flv; otherwise the keys are k0.flv, k1.flv and so on.
    std::string key = one_key ? "k.flv" : "k" + std::to_string(i) + ".flv";
    EXPECT_TRUE(table.SetDownloadStatus(key, c.records[i]));
  }
  ExpectStatusEq(c.sum, *table.GetAllDownloadStatus());
  if (one_key && !c.records.empty()) {
    ASSERT_NE(nullptr, table.GetDownloadStatus("k.flv"));
    ExpectStatusEq(c.sum, *table.GetDownloadStatus("k.flv"));
    // Still one record: deleting it empties the table.
    EXPECT_TRUE(table.DelDownloadStatus("k.flv"));
    ExpectStatusEq(status{}, *table.GetAllDownloadStatus());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusSum,
                         ::testing::Combine(::testing::ValuesIn(kSumCases), ::testing::Bool()),
                         [](const auto& info) {
                           // Test names join the case name with _OneKey or _ManyKeys.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_OneKey" : "_ManyKeys");
                         });

TEST(StatusTable, AbsentKeyIsNullAndCannotBeDeleted) {
  DownloadStatusInfo table;
  table.SetDownloadStatus("a.flv", Speed(1.0f, 1, 10));
  EXPECT_EQ(nullptr, table.GetDownloadStatus("b.flv"));
  EXPECT_FALSE(table.DelDownloadStatus("b.flv"));
  ASSERT_NE(nullptr, table.GetDownloadStatus("a.flv"));
  ExpectStatusEq(Speed(1.0f, 1, 10), *table.GetAllDownloadStatus());
}

// The nine-byte key holds an embedded NUL, so it matches neither the seven-byte abc.flv nor, by
// case, ABC.flv; lookups must use the full length and the exact bytes.
TEST(StatusTable, KeysAreComparedAsBytes) {
  DownloadStatusInfo table;
  table.SetDownloadStatus("ABC.flv", Downloaded(1));
  table.SetDownloadStatus(std::string("abc.flv\0x", 9), Downloaded(2));
  EXPECT_EQ(nullptr, table.GetDownloadStatus("abc.flv"));
  EXPECT_EQ(1u, table.GetDownloadStatus("ABC.flv")->total_downloaded);
}

TEST(StatusTable, WriteThroughPointerIsSummed) {
  DownloadStatusInfo table;
  table.SetDownloadStatus("a.flv", status{});
  table.SetDownloadStatus("b.flv", Speed(1.0f, 1, 10));
  status* a = table.GetDownloadStatus("a.flv");
  ASSERT_NE(nullptr, a);
  a->http_download_speed = 2.5f;
  a->total_filelength = 1000;
  // Key a holds 2.5 and 1000 written through the pointer and b holds 1.0, 1 and 10, so the sum is
  // 3.5, 1 and 1010.
  ExpectStatusEq(Speed(3.5f, 1, 1010), *table.GetAllDownloadStatus());
  // The pointer outlives other keys' insertions and deletions.
  for (int i = 0; i < 100; ++i) table.SetDownloadStatus("x" + std::to_string(i), status{});
  table.DelDownloadStatus("b.flv");
  // Equality of addresses, not only of values, is checked, so a stored record must not move when
  // the table grows or shrinks.
  EXPECT_EQ(a, table.GetDownloadStatus("a.flv"));
}

TEST(StatusTable, ZeroedRecordOverAPresentKeyChangesNothing) {
  DownloadStatusInfo table;
  table.SetDownloadStatus("a.flv", Speed(1.5f, 2, 300));
  status* before = table.GetDownloadStatus("a.flv");
  // Setting adds, so a zeroed record leaves both the stored values and their address unchanged.
  table.SetDownloadStatus("a.flv", status{});
  EXPECT_EQ(before, table.GetDownloadStatus("a.flv"));
  ExpectStatusEq(Speed(1.5f, 2, 300), *before);
}

TEST(StatusTable, SumBelongsToTheCallingThread) {
  DownloadStatusInfo table;
  table.SetDownloadStatus("a.flv", Downloaded(5));
  // The sum record is reused within a thread; another thread's call computes its own 12 = 5 + 7 in
  // a different record and leaves this one at 5.
  status* mine = table.GetAllDownloadStatus();
  EXPECT_EQ(mine, table.GetAllDownloadStatus());  // the same thread reuses its record

  status* theirs = nullptr;
  std::thread other([&] {
    table.SetDownloadStatus("b.flv", Downloaded(7));
    theirs = table.GetAllDownloadStatus();
    EXPECT_EQ(12u, theirs->total_downloaded);
  });
  other.join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(5u, mine->total_downloaded);  // another thread's sum did not rewrite ours
}

TEST(StatusTable, CopiesOwnTheirRecords) {
  DownloadStatusInfo source;
  source.SetDownloadStatus("a.flv", Speed(1.0f, 1, 10));

  DownloadStatusInfo copy(source);
  ASSERT_NE(nullptr, copy.GetDownloadStatus("a.flv"));
  // Distinct addresses in the copy and the source show a deep copy; changing the copy's length to
  // 99 leaves the source's 10.
  EXPECT_NE(source.GetDownloadStatus("a.flv"), copy.GetDownloadStatus("a.flv"));
  copy.GetDownloadStatus("a.flv")->total_filelength = 99;
  EXPECT_EQ(10u, source.GetDownloadStatus("a.flv")->total_filelength);

  DownloadStatusInfo assigned;
  assigned.SetDownloadStatus("old.flv", Downloaded(1));
  // Assignment replaces the whole contents, dropping old.flv, and copies the records rather than
  // sharing them.
  assigned = source;
  EXPECT_EQ(nullptr, assigned.GetDownloadStatus("old.flv"));
  EXPECT_NE(source.GetDownloadStatus("a.flv"), assigned.GetDownloadStatus("a.flv"));
  ExpectStatusEq(Speed(1.0f, 1, 10), *assigned.GetAllDownloadStatus());

  DownloadStatusInfo& same = assigned;
  // Self-assignment must keep the records intact.
  assigned = same;
  ExpectStatusEq(Speed(1.0f, 1, 10), *assigned.GetAllDownloadStatus());
  // Each table frees its own records: AddressSanitizer sees no double free at scope end.
}

TEST(StatusRecord, KeepsItsInMemoryLayout) {
  // Pins the record's size and the offset of total_filelength; adding, reordering or resizing
  // fields fails here.
  EXPECT_EQ(56u, sizeof(status));
  EXPECT_EQ(32u, offsetof(status, total_filelength));
}

}  // namespace
