/*
 * Tests the updater's argument parsing: which keys ParseCommandLine finds and in what order,
 * ReadPort's strict decimal range, and ParseModuleId's unsigned 64-bit range and its errors.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "module_id_text.h"

namespace {

using OrvoAutoUpdate::CommandLine;
using OrvoAutoUpdate::ParseCommandLine;
using OrvoAutoUpdate::ReadPort;

TEST(UpdaterCommandLine, Keys) {
  struct Case {
    const char* line;
    std::vector<std::string> want;  // ip, port, id
  };
  // Keys are found in a fixed order, ServicePort after ServiceIP and ModuleGUID after that, so a
  // missing earlier key empties the later ones.
  const Case cases[] = {
      {"ServiceIP:127.0.0.1;ServicePort:7788;ModuleGUID:16644401248151345159;FlashName:tv;"
       "ProcessID:12",
       {"127.0.0.1", "7788", "16644401248151345159"}},
      {"ServiceIP:a;ServicePort:1;ModuleGUID:2", {"a", "1", "2"}},
      {"ServicePort:1;ModuleGUID:2", {"", "", ""}},  // no ServiceIP
      {"ServiceIP:a;ModuleGUID:2", {"a", "", ""}},   // no ServicePort: the id goes too
      {"ServiceIP:a;ServicePort:1;FlashName:tv", {"a", "1", ""}},  // no ModuleGUID
      {"ServicePort:1;ServiceIP:a;ModuleGUID:2", {"a", "", ""}},   // searched after ServiceIP
      {"ServiceIP:;ServicePort:;ModuleGUID:", {"", "", ""}},
      {"", {"", "", ""}},
  };
  for (const Case& c : cases) {
    CommandLine got = ParseCommandLine(c.line);
    EXPECT_EQ((std::vector<std::string>{got.service_ip, got.service_port, got.module_guid}), c.want)
        << c.line;
  }
}

TEST(UpdaterCommandLine, Numbers) {
  const std::pair<const char*, uint16_t> ports[] = {
      {"7788", 7788}, {"65535", 65535}, {"0", 0},   {"", 0},       {"70000", 0},
      {"x", 0},       {"-1", 0},        {"80 ", 0}, {"000080", 80}};
  for (const auto& p : ports) EXPECT_EQ(ReadPort(p.first), p.second) << p.first;

  EXPECT_EQ(CLIENT::ParseModuleId("16644401248151345159"), 16644401248151345159ull);
  EXPECT_EQ(CLIENT::ParseModuleId("18446744073709551615"), 18446744073709551615ull);
  // One past the largest u64 throws out_of_range, while a sign, empty text, trailing letters or a
  // leading space throw invalid_argument.
  EXPECT_THROW(CLIENT::ParseModuleId("18446744073709551616"), std::out_of_range);
  for (const char* bad : {"-1", "", "12a", " 1"})
    EXPECT_THROW(CLIENT::ParseModuleId(bad), std::invalid_argument) << bad;
}

}  // namespace
