/*
 * Tests per-connection internet options kept in a temporary registry: an absent record reads as a
 * direct-only profile, and records round-trip by connection name and stay apart. set_flags changes
 * only the flags, and the recorded calls list it along with each notice in order. A wrongly typed
 * value or a damaged hive makes the query fail. The dial-up entry is empty unless one is injected.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/inet_options.h"
#include "platform/registry.h"
#include "temp_registry.h"

namespace {

using namespace platform::inet;

TEST(InetOptions, AbsentRecordIsAFreshProfileAndRecordsRoundTrip) {
  TempRegistry reg;
  PerConnectionOptions o;
  // The 99 shows that a query of an absent record overwrites the flags.
  o.flags = 99;
  ASSERT_TRUE(query_options("LAN", o));
  EXPECT_EQ(o.flags, PROXY_TYPE_DIRECT);
  EXPECT_FALSE(o.auto_config_url);
  EXPECT_FALSE(o.bypass_list);

  PerConnectionOptions w;
  w.flags = PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_DIRECT;
  w.auto_config_url = "http://127.0.0.1:19528/ov.pac";
  w.bypass_list = "";
  ASSERT_TRUE(set_options("My Dial-up", w));
  PerConnectionOptions r;
  ASSERT_TRUE(query_options("My Dial-up", r));
  // 5 is PROXY_TYPE_AUTO_PROXY_URL (4) combined with PROXY_TYPE_DIRECT (1).
  EXPECT_EQ(r.flags, 5u);
  EXPECT_EQ(r.auto_config_url, w.auto_config_url);
  EXPECT_EQ(r.bypass_list, std::string());
  // The LAN record stays apart.
  ASSERT_TRUE(query_options("LAN", r));
  EXPECT_EQ(r.flags, 1u);

  clear_recorded_calls();
  ASSERT_TRUE(set_flags("My Dial-up", PROXY_TYPE_DIRECT));
  send_notice(INTERNET_OPTION_SETTINGS_CHANGED);
  send_notice(INTERNET_OPTION_REFRESH);
  // 39 and 37 are the numbers of INTERNET_OPTION_SETTINGS_CHANGED and INTERNET_OPTION_REFRESH.
  EXPECT_EQ(recorded_calls(),
            (std::vector<std::string>{"flags My Dial-up 1", "notice 39", "notice 37"}));
  ASSERT_TRUE(query_options("My Dial-up", r));
  EXPECT_EQ(r.flags, 1u);
  EXPECT_EQ(r.auto_config_url, w.auto_config_url);  // only the flags change
}

TEST(InetOptions, JunkOrUnreadableStoreIsAFailedQuery) {
  TempRegistry reg;
  // A record whose flags are a text.
  ASSERT_TRUE(platform::reg::set_value(platform::reg::HKEY_CURRENT_USER,
                                       "Software\\Orvo\\InternetOptions\\LAN", "Flags",
                                       platform::reg::Value::sz("4")));
  PerConnectionOptions o;
  EXPECT_FALSE(query_options("LAN", o));

  // A damaged hive file.
  for (auto& entry : std::filesystem::directory_iterator(reg.dir())) {
    // The length of 8 is given so that the two leading NUL bytes are written too; a C string would
    // stop at the first one.
    std::ofstream(entry.path(), std::ios::trunc) << std::string("\0\0junk[[", 8);
  }
  EXPECT_FALSE(query_options("LAN", o));
}

TEST(InetOptions, DialupListIsEmptyUnlessInjected) {
  EXPECT_FALSE(connected_dialup_entry());
  inject_dialup_entry("Modem");
  EXPECT_EQ(connected_dialup_entry(), std::string("Modem"));
  inject_dialup_entry(std::nullopt);
  EXPECT_FALSE(connected_dialup_entry());
}

}  // namespace
