/*
 * Tests the process-wide instance and the version passed to the on-demand disk-cache index. It
 * also tests the status table and downloader list that each vault holds, and copying: the index
 * moves to the copy, the source later builds a fresh one, and status records are duplicated. The
 * index's version is read back as the first byte of the image it writes. AddressSanitizer checks
 * that destroying a vault leaves the downloader records alone.
 */
#include "datavault/data_vault.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The version byte as the index writes it into its image header.
uint8_t VersionByte(DiskFileInfo& index) {
  // The vector zero-fills the slot area, so free slots read as free. Only byte 0, the version, is
  // used afterwards, so the tag text is discarded.
  std::vector<uint8_t> image(index.getAllStatusSize());
  uint8_t* buffer = image.data();
  std::string tags;
  EXPECT_TRUE(index.getAllFileInfo(buffer, tags));
  return image.at(0);
}

TEST(DataVaultInstance, IsOneObject) {
  DataVault& first = DataVault::Instance();
  EXPECT_EQ(&first, &DataVault::Instance());
  // Instance_ is the pointer that Instance() returns a reference to, so all three name one object.
  EXPECT_EQ(&first, DataVault::Instance_);
}

TEST(DataVaultInstance, IndexIsCreatedOnceWithVersionOne) {
  DiskFileInfo& index = DataVault::Instance().getDiskFileInfo();
  // A second getDiskFileInfo returns the index it created before instead of a new one. The
  // instance was built with the default version 1.
  EXPECT_EQ(&index, &DataVault::Instance().getDiskFileInfo());
  EXPECT_EQ(1, VersionByte(index));
}

TEST(DataVault, LowByteOfVersionIsTheIndexVersion) {
  DataVault vault(0x1234);
  // 0x1234 keeps only its low byte, 0x34.
  EXPECT_EQ(0x34, VersionByte(vault.getDiskFileInfo()));
  DataVault defaulted;
  EXPECT_EQ(1, VersionByte(defaulted.getDiskFileInfo()));
}

TEST(DataVault, TablesAreEmbedded) {
  DataVault vault;
  EXPECT_EQ(vault.getDownloadStatusInfo(), vault.getDownloadStatusInfo());
  EXPECT_EQ(vault.getHttpDownloaderList(), vault.getHttpDownloaderList());
  EXPECT_NE(DataVault::Instance().getDownloadStatusInfo(), vault.getDownloadStatusInfo());
}

TEST(DataVaultCopy, ConstructorMovesTheIndex) {
  DataVault source(0x1207);
  DiskFileInfo* index = &source.getDiskFileInfo();
  ASSERT_TRUE(index->Init(nullptr, 0));
  ASSERT_TRUE(index->SetDiskFileInfo("0123456789abcdef0123456789abcdef", 1000));
  status s{};
  s.total_filelength = 77;
  source.getDownloadStatusInfo()->SetDownloadStatus("a.flv", s);

  DataVault copy(source);
  EXPECT_EQ(index, &copy.getDiskFileInfo());
  // Asking the source again after the move builds a new index from the source's version: 0x1207
  // gives byte 0x07, with no files.
  DiskFileInfo& fresh = source.getDiskFileInfo();
  EXPECT_NE(index, &fresh);
  EXPECT_EQ(0u, fresh.GetDiskFileCount());
  EXPECT_EQ(0x07, VersionByte(fresh));

  // Status records are copied, not shared.
  status* mine = source.getDownloadStatusInfo()->GetDownloadStatus("a.flv");
  status* theirs = copy.getDownloadStatusInfo()->GetDownloadStatus("a.flv");
  ASSERT_NE(nullptr, theirs);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(77u, theirs->total_filelength);
}

TEST(DataVaultCopy, AssignmentMovesTheIndexAndDropsTheOldOne) {
  DataVault source(1), target(2);
  DiskFileInfo* moved = &source.getDiskFileInfo();
  target.getDiskFileInfo().Init(nullptr, 0);  // the target's old index: freed, never leaked

  target = source;
  // Assignment moves the source's index to the target, and the source's next request creates
  // another one.
  EXPECT_EQ(moved, &target.getDiskFileInfo());
  EXPECT_NE(moved, &source.getDiskFileInfo());
  EXPECT_EQ(1, VersionByte(target.getDiskFileInfo()));
}

TEST(DataVaultCopy, AssignmentWithoutIndexes) {
  DataVault source, target;
  // Neither vault has built an index yet, so the target's index is made on demand from its own
  // default version 1.
  target = source;
  EXPECT_EQ(1, VersionByte(target.getDiskFileInfo()));
}

TEST(DataVaultCopy, SelfAssignmentKeepsTheIndex) {
  DataVault vault(3);
  DiskFileInfo* index = &vault.getDiskFileInfo();
  ASSERT_TRUE(index->Init(nullptr, 0));
  ASSERT_TRUE(index->SetDiskFileInfo("0123456789abcdef0123456789abcdef", 1000));
  DataVault& same = vault;
  // Self-assignment must not move the index away: the same object keeps its one file.
  vault = same;
  EXPECT_EQ(index, &vault.getDiskFileInfo());
  EXPECT_EQ(1u, vault.getDiskFileInfo().GetDiskFileCount());
}

TEST(DataVault, DestructionLeavesDownloaderRecordsAlive) {
  // Heap records: AddressSanitizer reports a double free or a use after free if the vault frees
  // them, and a leak if the test forgot one.
  std::vector<int*> records{new int(1), new int(2)};
  {
    DataVault vault;
    vault.getHttpDownloaderList()->setDownLoader("a.flv",
                                                 reinterpret_cast<_STRU_DOWNLOAD_INFO*>(records[0]));
    vault.getHttpDownloaderList()->setDownLoader("b.flv",
                                                 reinterpret_cast<_STRU_DOWNLOAD_INFO*>(records[1]));
    vault.getDownloadStatusInfo()->SetDownloadStatus("a.flv", status{});
    vault.getDiskFileInfo().Init(nullptr, 0);
  }
  EXPECT_EQ(1, *records[0]);
  EXPECT_EQ(2, *records[1]);
  for (int* r : records) delete r;
}

}  // namespace
