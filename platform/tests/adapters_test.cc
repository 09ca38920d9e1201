/*
 * Checks the adapter list from three sides. A replaceable source is returned as given, and passing
 * nullptr puts the system's source back. The system list is read in a private network namespace,
 * where loopback is left out and each link carries its MAC, addresses and default gateway.
 * parse_route_table turns route-table text into a map from interface name to default gateway.
 */
#include "platform/adapters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "private_netns.h"

namespace {

using platform::Adapter;

TEST(Adapters, SourceCanBeReplacedAndRestored) {
  Adapter a;
  a.name = "eth9";
  a.type = platform::kAdapterTypeEthernet;
  a.mac_len = 6;
  a.mac[0] = 0x02;
  a.ipv4 = {0x0A000001u};
  // The lambda holds its own copy of a, so every call returns the same single adapter.
  platform::set_adapter_source([a] { return std::vector<Adapter>{a}; });
  auto list = platform::list_adapters();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "eth9");
  EXPECT_EQ(list[0].ipv4, std::vector<uint32_t>{0x0A000001u});
  // nullptr brings back the system's source, so later tests read real links.
  platform::set_adapter_source(nullptr);
}

// The system's list, read from links this test makes in a namespace of its own.
TEST(Adapters, SystemListLeavesLoopbackOut) {
  PrivateNetns ns;
  if (!ns.ok()) ORVO_SKIP_OR_FAIL(ns.why());
  // A fresh namespace holds only lo, so an empty list shows that loopback is excluded.
  EXPECT_TRUE(platform::list_adapters().empty()) << "only lo: no adapter";

  ASSERT_TRUE(ns.add_link("orvo0", "02:00:00:00:00:01", "10.77.1.2/24")) << ns.why();
  ASSERT_TRUE(ns.add_link("orvo1", "02:00:00:00:00:02", "", false)) << ns.why();
  // This default route is where first->gateway comes from; orvo1 has none, so its gateway stays 0.
  ASSERT_TRUE(ns.ip({"route", "add", "default", "via", "10.77.1.1", "dev", "orvo0"})) << ns.why();
  auto list = platform::list_adapters();
  ASSERT_EQ(list.size(), 2u);
  // The order of the list is not assumed, so each adapter is picked by its name.
  const Adapter* first = list[0].name == "orvo0" ? &list[0] : &list[1];
  const Adapter* second = first == &list[0] ? &list[1] : &list[0];
  ASSERT_EQ(first->name, "orvo0");
  ASSERT_EQ(second->name, "orvo1");
  // All 8 bytes are compared, so the bytes past mac_len must be zero.
  const uint8_t mac[8] = {0x02, 0, 0, 0, 0, 0x01, 0, 0};
  EXPECT_EQ(first->type, platform::kAdapterTypeEthernet);
  EXPECT_EQ(first->mac_len, 6u);
  EXPECT_EQ(std::memcmp(first->mac, mac, 8), 0);
  EXPECT_EQ(first->ipv4, std::vector<uint32_t>{0x0A4D0102u});
  EXPECT_EQ(first->gateway, 0x0A4D0101u);
  EXPECT_EQ(second->mac[5], 0x02);
  EXPECT_TRUE(second->ipv4.empty()) << "a link without an address is still an adapter";
  EXPECT_EQ(second->gateway, 0u);
}

TEST(Adapters, DefaultGatewayFromTheRouteTable) {
  const char* header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT   \n";
  struct Case {
    const char* label;
    std::string text;
    std::map<std::string, uint32_t> gateways;
  };
  // Each hex field is little-endian, so 0101A8C0 is read as 0xC0A80101. A default needs
  // destination 0, flags 0003 and a nonzero gateway. The lowest metric wins, and the first of
  // equal metrics is kept, so the result is 0x0301 and not 0x0401. The eth0 line with 8 fields is
  // enough on its own, while short lines, bad hex, a 9-digit gateway, a negative metric and an
  // overflowing metric are each dropped.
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

  // 10000 interfaces, each with its own default route, show that there is no cap and that the last
  // line is still parsed.
  std::string many;
  for (int i = 0; i < 10000; ++i)
    many += "if" + std::to_string(i) + "\t00000000\t0100000A\t0003\t0\t0\t" + std::to_string(i) +
            "\t00000000\t0\t0\t0\n";
  const auto all = platform::parse_route_table(many);
  EXPECT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.at("if9999"), 0x0A000001u);
}

}  // namespace
