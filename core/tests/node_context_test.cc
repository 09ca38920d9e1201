#include "peers/node_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "private_netns.h"

namespace {

std::string dotted(uint32_t network_order) {
  in_addr a{};
  a.s_addr = network_order;
  return inet_ntoa(a);
}

// The engine's own addresses, read from links this test makes in a namespace of its own: up
// links only, no loopback, at most three, each with the port.
TEST(NodeContext, OwnAddressesAreTheFirstThreeUpLinks) {
  PrivateNetns ns;
  if (!ns.ok()) ORVO_SKIP_OR_FAIL(ns.why());
  {
    node_context only_lo;
    only_lo.node_init(nullptr, 35681);
    EXPECT_EQ(only_lo.self.count, 0) << "only lo: no address, the engine still runs";
  }
  struct link {
    const char* name;
    const char* address;
    bool up;
  } links[] = {{"orvo0", "10.77.1.2/24", true},
               {"orvo1", "10.77.1.3/24", false},
               {"orvo2", "10.77.1.4/24", true},
               {"orvo3", "10.77.1.5/24", true},
               {"orvo4", "10.77.1.6/24", true}};
  int n = 0;
  for (const link& l : links) {
    const std::string mac = "02:00:00:00:00:0" + std::to_string(++n);
    ASSERT_TRUE(ns.add_link(l.name, mac, l.address, l.up)) << ns.why();
  }
  node_context node;
  node.node_init(nullptr, 35681);
  ASSERT_EQ(node.self.count, 3);
  std::vector<std::string> seen;
  for (int i = 0; i < node.self.count; ++i) {
    seen.push_back(dotted(node.self.addresses[i].ip));
    EXPECT_EQ(node.self.addresses[i].port_word, htons(35681)) << i;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10.77.1.2", "10.77.1.4", "10.77.1.5"}));
}

}  // namespace
