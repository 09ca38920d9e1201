/*
 * Compares all ten status fields one by one, so that every mismatching field is reported rather
 * than only the first. Floats are compared exactly with EXPECT_EQ, not within a tolerance.
 */
#pragma once
#include <gtest/gtest.h>

#include "status.h"

inline void ExpectStatusEq(const status& want, const status& got) {
  EXPECT_EQ(want.http_download_speed, got.http_download_speed);
  EXPECT_EQ(want.http_accelerator_count, got.http_accelerator_count);
  EXPECT_EQ(want.p2p_download_speed, got.p2p_download_speed);
  EXPECT_EQ(want.p2p_upload_speed, got.p2p_upload_speed);
  EXPECT_EQ(want.p2p_download_count, got.p2p_download_count);
  EXPECT_EQ(want.p2p_upload_count, got.p2p_upload_count);
  EXPECT_EQ(want.p2p_backup_count, got.p2p_backup_count);
  EXPECT_EQ(want.total_filelength, got.total_filelength);
  EXPECT_EQ(want.total_downloaded, got.total_downloaded);
  EXPECT_EQ(want.total_not_download_filelength, got.total_not_download_filelength);
}
