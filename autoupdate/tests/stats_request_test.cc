/*
 * Checks OrvoAutoUpdate::StatsUrl against a temporary registry. It covers the signed query built
 * from the stored uid and an elapsed time, and the empty result when no usable uid is stored.
 */
#include "stats_request.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/registry.h"
#include "platform/text.h"
#include "shared/md5.h"
#include "temp_registry.h"

namespace {

const char kKey[] = "Software\\Orvo\\OrvoLive";

// Stores `uid` as the string value "uid" under kKey in the current user's hive, where the tests
// expect StatsUrl to find the machine id.
void SetUid(const std::string& uid) {
  ASSERT_TRUE(platform::reg::set_value(platform::reg::HKEY_CURRENT_USER, kKey, "uid",
                                       platform::reg::Value::sz(uid)));
}

TEST(StatsRequest, SignedAddress) {
  TempRegistry registry;
  // The signature cannot be rebuilt without the salt from the environment, so the test stops when
  // it is unset.
  const char* salt = std::getenv("ORVO_STATS_SALT");
  ASSERT_NE(salt, nullptr);
  SetUid("{4cb9ee99-e5b8-8178-d1bb-08fd159f9d2a}");
  const std::string encoded =
      "pt%5Ftype%3Dpt%5Fclient%26gp%5Ftype%3Dgp%5Fnone%26pf%5Fcheck%5Fupdate%3D3000%26"
      "id%5Fproduct%3Dorvolive%26id%5Fhard%3D%7B4cb9ee99%2De5b8%2D8178%2Dd1bb%2D08fd159f9d2a%7D%26";
  // The signed text is the encoded query with every letter lowered, escapes included, followed by
  // the lowered salt. The URL itself keeps the upper-case escapes and only gains the digest.
  const std::string lowered =
      "pt%5ftype%3dpt%5fclient%26gp%5ftype%3dgp%5fnone%26pf%5fcheck%5fupdate%3d3000%26"
      "id%5fproduct%3dorvolive%26id%5fhard%3d%7b4cb9ee99%2de5b8%2d8178%2dd1bb%2d08fd159f9d2a%7d%"
      "26" +
      platform::ascii_lower(salt);
  const std::string signature = orvo::md5_hex_lower(lowered.data(), lowered.size());
  // 3.7 s count as 3 whole seconds.
  EXPECT_EQ(OrvoAutoUpdate::StatsUrl("http://127.0.0.1:1/?", 3700),
            "http://127.0.0.1:1/?" + encoded + "ck_md5=" + signature);
}

TEST(StatsRequest, NoMachineIdNoRequest) {
  TempRegistry registry;
  EXPECT_EQ(OrvoAutoUpdate::StatsUrl("p?", 0), "");
  // A uid longer than the read buffer gives no URL.
  SetUid(std::string(300, 'u'));
  EXPECT_EQ(OrvoAutoUpdate::StatsUrl("p?", 0), "");
  SetUid(std::string(259, 'u'));  // with its NUL it fills the buffer exactly
  EXPECT_NE(OrvoAutoUpdate::StatsUrl("p?", 0), "");
  // A DWORD stored under "uid" in place of a string also gives no URL.
  ASSERT_TRUE(platform::reg::set_value(platform::reg::HKEY_CURRENT_USER, kKey, "uid",
                                       platform::reg::Value::dw(7)));
  EXPECT_EQ(OrvoAutoUpdate::StatsUrl("p?", 0), "");
}

}  // namespace
