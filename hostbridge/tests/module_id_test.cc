/*
 * Checks three mappings that the bridge depends on. ModuleGuidOf turns a client's config path into
 * a fixed 64-bit id. MakeModuleCommandLine turns an exe, port, id and process id into a launch
 * line. ParseModuleId reads back only plain decimal text that fits in 64 bits. The ids from the
 * first test feed the launch-line and parse tests.
 */
#include "module_id.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_util.h"

namespace {

using namespace CLIENT;

TEST(ModuleId, IdsOfTheThreeClients) {
  EXPECT_EQ(ModuleGuidOf("/root/client/live/id"), bridge_test::kLiveId);
  EXPECT_EQ(ModuleGuidOf("/root/client/va/id"), bridge_test::kVaId);
  EXPECT_EQ(ModuleGuidOf("/root/client/update/id"), bridge_test::kUpdateId);
  // Each is at least 2^63: the header's signed id is negative and takes 15 bytes.
  for (uint64_t id : {bridge_test::kLiveId, bridge_test::kVaId, bridge_test::kUpdateId})
    EXPECT_GE(id, uint64_t(1) << 63);
}

TEST(ModuleId, LaunchLine) {
  // The arguments are fixed keys joined by semicolons: loopback address, port, the id in unsigned
  // decimal, FlashName tv, then the process id. The line is the exe, one space, then the
  // arguments.
  ModuleCommandLine cl = MakeModuleCommandLine("live_client.exe", 51234, bridge_test::kLiveId, 4321);
  EXPECT_EQ(cl.arguments,
            "ServiceIP:127.0.0.1;ServicePort:51234;ModuleGUID:11753961858155749753;FlashName:tv;"
            "ProcessID:4321");
  EXPECT_EQ(cl.line, "live_client.exe " + cl.arguments);
  // The exe text is used as written, spaces and all.
  ModuleCommandLine spaced = MakeModuleCommandLine("/opt/My Programs/x", 7788, 1, 1);
  EXPECT_EQ(spaced.line,
            "/opt/My Programs/x ServiceIP:127.0.0.1;ServicePort:7788;ModuleGUID:1;FlashName:tv;"
            "ProcessID:1");
  // At the limits, port 65535 and UINT64_MAX print in full, and an empty exe still gives the whole
  // argument text.
  EXPECT_EQ(MakeModuleCommandLine("", 65535, UINT64_MAX, 0).arguments,
            "ServiceIP:127.0.0.1;ServicePort:65535;ModuleGUID:18446744073709551615;FlashName:tv;"
            "ProcessID:0");
}

TEST(ModuleId, ParseModuleId) {
  EXPECT_EQ(ParseModuleId("11753961858155749753"), bridge_test::kLiveId);
  EXPECT_EQ(ParseModuleId("0"), 0u);
  // UINT64_MAX is the last accepted value; the bad list's next number above it throws.
  EXPECT_EQ(ParseModuleId("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "abc", "12a", " 12", "-1", "+1", "18446744073709551616",
                          "99999999999999999999999"})
    EXPECT_ANY_THROW(ParseModuleId(bad)) << '"' << bad << '"';
}

}  // namespace
