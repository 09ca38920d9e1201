#include "platform/adapters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using platform::Adapter;

TEST(Adapters, SourceCanBeReplacedAndRestored) {
  Adapter a;
  a.name = "eth9";
  a.type = platform::kAdapterTypeEthernet;
  a.mac_len = 6;
  a.mac[0] = 0x02;
  a.ipv4 = {0x0A000001u};
  platform::set_adapter_source([a] { return std::vector<Adapter>{a}; });
  auto list = platform::list_adapters();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "eth9");
  EXPECT_EQ(list[0].ipv4, std::vector<uint32_t>{0x0A000001u});

  platform::set_adapter_source(nullptr);
  for (const auto& s : platform::list_adapters()) {
    EXPECT_NE(s.name, "lo") << "the loopback interface is not an adapter";
    EXPECT_LE(s.mac_len, 8u);
    if (s.type == platform::kAdapterTypeEthernet) {
      EXPECT_EQ(s.mac_len, 6u) << s.name;
    }
    for (uint32_t ip : s.ipv4) EXPECT_NE(ip >> 24, 127u) << s.name;
  }
}

TEST(Adapters, DefaultGatewayFromTheRouteTable) {
  const char* header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT   \n";
  struct Case {
    const char* label;
    std::string text;
    std::map<std::string, uint32_t> gateways;
  };
  const std::vector<Case> cases = {
      {"one default route", std::string(header) +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0      \n"
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {{"eth0", 0xC0A80101u}}},
      {"lowest metric wins, first of equals", std::string(header) +
           "eth0\t00000000\t0201A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0301A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0401A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       {{"eth0", 0xC0A80103u}}},
      {"another interface's default is its own", std::string(header) +
           "wlan0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth0\t0000000A\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n",
       {{"wlan0", 0x0A000001u}}},
      {"not up, no gateway flag, no gateway", std::string(header) +
           "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       {}},
      {"no header, malformed lines skipped",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n"
       "eth1\t00000000\t0101A8C0\t0003\t0\t0\n"
       "eth2\t00000000\t0101A8CG\t0003\t0\t0\t0\t00000000\n"
       "eth3\t00000000\t1101A8C00\t0003\t0\t0\t0\t00000000\n"
       "eth4\t00000000\t0101A8C0\t0003\t0\t0\t-1\t00000000\n"
       "eth5\t00000000\t0101A8C0\t0003\t0\t0\t99999999999\t00000000\n"
       "\n\t\n\x01\xff garbage",
       {{"eth0", 0xC0A80101u}}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::parse_route_table(c.text), c.gateways) << c.label;

  std::string many;
  for (int i = 0; i < 10000; ++i)
    many += "if" + std::to_string(i) + "\t00000000\t0100000A\t0003\t0\t0\t" + std::to_string(i) +
            "\t00000000\t0\t0\t0\n";
  const auto all = platform::parse_route_table(many);
  EXPECT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.at("if9999"), 0x0A000001u);
}

}  // namespace
