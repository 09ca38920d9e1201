/*
 * Tests CDownloaderList, a map from byte-string keys to raw pointers that it stores and returns
 * but does not own. Each table case runs an action on an empty list, then checks what a.flv and
 * b.flv resolve to. Setting a present key keeps the first pointer and returns false, and deleting
 * an absent key does nothing. A separate test checks that copying and assignment duplicate the map
 * while sharing the pointed-to records.
 */
#include "datavault/downloader_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

// The list stores pointers it never dereferences; these stand in for the engine's records.
int g_records[3] = {10, 20, 30};
// Gives three distinct addresses, which the list only stores, compares and returns.
_STRU_DOWNLOAD_INFO* Record(int i) { return reinterpret_cast<_STRU_DOWNLOAD_INFO*>(&g_records[i]); }

struct ListCase {
  const char* name;
  std::function<void(CDownloaderList&)> act;
  // Expected pointer per key afterwards (null = absent).
  _STRU_DOWNLOAD_INFO* a;
  _STRU_DOWNLOAD_INFO* b;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

const ListCase kCases[] = {
    {"NewKeyIsStored",
     [](CDownloaderList& l) { EXPECT_TRUE(l.setDownLoader("a.flv", Record(0))); }, Record(0),
     nullptr},
    {"PresentKeyKeepsFirstPointer",
     [](CDownloaderList& l) {
       EXPECT_TRUE(l.setDownLoader("a.flv", Record(0)));
       // A second set on a present key is refused rather than overwriting the stored pointer.
       EXPECT_FALSE(l.setDownLoader("a.flv", Record(1)));
     },
     Record(0), nullptr},
    {"AbsentKeyIsNull", [](CDownloaderList& l) { l.setDownLoader("b.flv", Record(1)); }, nullptr,
     Record(1)},
    {"DeletingAbsentKeyIsANoOp",
     [](CDownloaderList& l) {
       l.setDownLoader("a.flv", Record(0));
       l.delDownLoader("b.flv");
       // Deleting the empty key is also a no-op.
       l.delDownLoader("");
     },
     Record(0), nullptr},
    {"DeleteRemovesOnlyTheKey",
     [](CDownloaderList& l) {
       l.setDownLoader("a.flv", Record(0));
       l.setDownLoader("b.flv", Record(1));
       l.delDownLoader("a.flv");
     },
     nullptr, Record(1)},
    {"KeyCanBeSetAgainAfterDelete",
     [](CDownloaderList& l) {
       l.setDownLoader("a.flv", Record(0));
       l.delDownLoader("a.flv");
       EXPECT_TRUE(l.setDownLoader("a.flv", Record(2)));
     },
     Record(2), nullptr},
};

class DownloaderList : public ::testing::TestWithParam<ListCase> {};

TEST_P(DownloaderList, Behaves) {
  CDownloaderList list;
  GetParam().act(list);
  EXPECT_EQ(GetParam().a, list.getDownLoader("a.flv"));
  EXPECT_EQ(GetParam().b, list.getDownLoader("b.flv"));
  // Lookups are case-sensitive.
  EXPECT_EQ(nullptr, list.getDownLoader("A.FLV"));
  // The records themselves are never touched.
  EXPECT_EQ(10, g_records[0]);
  EXPECT_EQ(20, g_records[1]);
  EXPECT_EQ(30, g_records[2]);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloaderList, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloaderListCopy, CopiesThePointers) {
  CDownloaderList list;
  list.setDownLoader("a.flv", Record(0));
  CDownloaderList copy(list);
  EXPECT_EQ(Record(0), copy.getDownLoader("a.flv"));
  copy.delDownLoader("a.flv");
  // The copy's map is its own: deleting there leaves the source's entry, which still points at the
  // same record.
  EXPECT_EQ(Record(0), list.getDownLoader("a.flv"));

  CDownloaderList assigned;
  assigned.setDownLoader("b.flv", Record(1));
  assigned = list;
  EXPECT_EQ(Record(0), assigned.getDownLoader("a.flv"));
  // Assignment replaces the target's entries instead of merging with them.
  EXPECT_EQ(nullptr, assigned.getDownLoader("b.flv"));
}

}  // namespace
