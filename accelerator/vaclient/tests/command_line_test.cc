/*
 * Tests how the launch line is cut into its four values and how those are read as numbers. One
 * table drives parse_command_line over orderings, missing keys and case; further tests show that
 * each key search starts at the previous key, that argv joins with single spaces, and where each
 * number's accepted range ends.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"

namespace {

using vaclient::CommandLineValues;
using vaclient::parse_command_line;
using vaclient::read_session_numbers;

// The ModuleGUID value is near the top of the u64 range, yet still fits.
const std::string kLine =
    "OrvoVAClient.exe ServiceIP:127.0.0.1;ServicePort:7788;ModuleGUID:17102322508988783673;"
    "FlashName:tv;ProcessID:4242";

TEST(CommandLine, KeysTable) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::vector<std::string>> want;  // ip, port, guid, pid
  };
  // In "last value without ';'" ModuleGUID runs to the line's end, and the ProcessID search,
  // starting at ModuleGUID's key, finds its key inside that value. Out-of-order keys fail because
  // each search only looks after the previous key's position.
  const Case cases[] = {
      {"bridge's line", kLine, {{"127.0.0.1", "7788", "17102322508988783673", "4242"}}},
      {"no exe name", "ServiceIP:1.2.3.4;ServicePort:1;ModuleGUID:2;ProcessID:3",
       {{"1.2.3.4", "1", "2", "3"}}},
      {"ProcessID takes the rest", "ServiceIP:a;ServicePort:1;ModuleGUID:2;ProcessID:3; x;y",
       {{"a", "1", "2", "3; x;y"}}},
      {"last value without ';'", "ServiceIP:a;ServicePort:1;ModuleGUID:2ProcessID:3",
       {{"a", "1", "2ProcessID:3", "3"}}},
      {"missing ServiceIP", "ServicePort:1;ModuleGUID:2;ProcessID:3", std::nullopt},
      {"missing ServicePort", "ServiceIP:a;ModuleGUID:2;ProcessID:3", std::nullopt},
      {"missing ModuleGUID", "ServiceIP:a;ServicePort:1;ProcessID:3", std::nullopt},
      {"missing ProcessID", "ServiceIP:a;ServicePort:1;ModuleGUID:2;", std::nullopt},
      {"ServicePort before ServiceIP", "ServicePort:1;ServiceIP:a;ModuleGUID:2;ProcessID:3",
       std::nullopt},
      {"ProcessID first", "ProcessID:3;ServiceIP:a;ServicePort:1;ModuleGUID:2", std::nullopt},
      {"case matters", "serviceip:a;ServicePort:1;ModuleGUID:2;ProcessID:3", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_command_line(c.line);
    // Presence is asserted first so the value comparison never dereferences an empty result.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ((std::vector<std::string>{got->service_ip, got->service_port, got->module_guid,
                                        got->process_id}),
              *c.want)
        << c.name;
  }
}

// The search goes on from where the previous key was found, not from after its value: a key
// inside the previous value still counts.
TEST(CommandLine, SearchStartsAtThePreviousKey) {
  auto v = parse_command_line("ServiceIP:xServicePort:9;ModuleGUID:2;ProcessID:3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->service_ip, "xServicePort:9");
  EXPECT_EQ(v->service_port, "9");
}

TEST(CommandLine, ArgumentsJoinWithSingleSpaces) {
  std::vector<std::string> args = {"OrvoVAClient", "ServiceIP:127.0.0.1;ServicePort:7788;",
                                   "ModuleGUID:5;FlashName:tv;ProcessID:12", "tail"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::string line = vaclient::join_arguments(int(argv.size()), argv.data());
  // argv[0] is dropped, and the space joins the two argument pieces without disturbing the ';'
  // separators.
  EXPECT_EQ(line, "ServiceIP:127.0.0.1;ServicePort:7788; ModuleGUID:5;FlashName:tv;ProcessID:12 tail");
  auto v = parse_command_line(line);
  ASSERT_TRUE(v);
  // ProcessID takes the rest of the line, so the trailing argument lands in it; the number table
  // below refuses "12 tail".
  EXPECT_EQ(v->process_id, "12 tail");
  EXPECT_EQ(vaclient::join_arguments(1, argv.data()), "");
}

TEST(CommandLine, SessionNumbersTable) {
  struct Case {
    const char* port;
    const char* id;
    const char* pid;
    bool ok;
  };
  // Rows bracket each bound: 65535, u64 max and i32 max pass while 65536, u64 max plus one and
  // 2147483648 fail; signs, blanks, a hex prefix and an empty port all fail.
  const Case cases[] = {
      {"7788", "17102322508988783673", "4242", true},
      {"65535", "18446744073709551615", "2147483647", true},
      {"1", "0", "0", true},
      {"0", "1", "1", false},
      {"65536", "1", "1", false},
      {"-1", "1", "1", false},
      {"+80", "1", "1", false},
      {" 80", "1", "1", false},
      {"80 ", "1", "1", false},
      {"0x50", "1", "1", false},
      {"", "1", "1", false},
      {"80", "18446744073709551616", "1", false},
      {"80", "-1", "1", false},
      {"80", "1", "2147483648", false},
      {"80", "1", "-5", false},
      {"80", "1", "12 tail", false},
  };
  for (const Case& c : cases) {
    auto n = read_session_numbers(CommandLineValues{"127.0.0.1", c.port, c.id, c.pid});
    EXPECT_EQ(n.has_value(), c.ok) << c.port << " " << c.id << " " << c.pid;
  }
  auto n = read_session_numbers(CommandLineValues{"127.0.0.1", "7788", "17102322508988783673", "4242"});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->port, 7788);
  EXPECT_EQ(n->module_id, 17102322508988783673ull);
  EXPECT_EQ(n->process_id, 4242);
}

}  // namespace
