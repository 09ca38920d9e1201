#include "platform/adapters.h"

#include <gtest/gtest.h>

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

}  // namespace
