// The NAT module without traversal: a real engine underneath, the direct ways to a peer, and the
// events handed to the owner unchanged.
#include "peers/nat_module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/clock.h"

namespace livepeer {
namespace {

class Owner : public I_nat_handler {
 public:
  void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override { ::close(s); }
  void i_onConnect(socket_t s, conn_t, void* ctx) override {
    results.push_back({s >= 0, ctx});
    if (s >= 0) ::close(s);
  }
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return true; }
  void i_onBreak(conn_t, void*) override {}
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  void on_nat_type(char) override {}
  struct result {
    bool ok;
    void* ctx;
  };
  std::vector<result> results;
};

// A listener on 127.0.0.<host> and an ephemeral port.
int listener(uint8_t host, uint16_t& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000000u | host);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) return -1;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

TEST(NatModule, DirectConnects) {
  Owner owner;
  std::unique_ptr<I_nat_module> nat(create_nat_module(&owner));
  ASSERT_NE(nat, nullptr);
  EXPECT_TRUE(nat->start_engine(false));
  peer_id own;
  own.ip = 0x0A010203;
  ASSERT_TRUE(nat->init(own, 0x0A010203, 0xC0A80001, nat_servers{}, true));

  uint16_t port = 0, mapped = 0;
  const int direct = listener(5, port);
  const int upnp = listener(6, mapped);
  ASSERT_GE(direct, 0);
  ASSERT_GE(upnp, 0);
  struct {
    const char* name;
    uint32_t public_ip, local_ip;
    uint8_t upnp_state;
    uint16_t upnp_port;
    bool started;
  } cases[] = {
      {"not behind NAT", 0x7F000005, 0x7F000005, 0, 0, true},
      {"same network: its local address", 0x0A010203, 0x7F000005, 0, 0, true},
      {"mapped by UPnP on its public address", 0x7F000006, 0xC0A80009, 'P', mapped, true},
      {"needs the broker", 0x0B000001, 0xC0A80009, 'S', mapped, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_record r;
    r.id.port = port;
    r.public_ip = c.public_ip;
    r.local_ip = c.local_ip;
    r.upnp_state = c.upnp_state;
    r.upnp_port = c.upnp_port;
    const conn_t pending = nat->connect_peer(r, &n, 4000);
    EXPECT_EQ(pending != 0, c.started);
    if (!pending) continue;
    const size_t before = owner.results.size();
    const uint32_t deadline = platform::GetTickCount() + 5000;
    while (owner.results.size() == before && int32_t(platform::GetTickCount() - deadline) < 0)
      nat->poll();
    ASSERT_EQ(owner.results.size(), before + 1);
    EXPECT_TRUE(owner.results.back().ok);
    EXPECT_EQ(owner.results.back().ctx, &n);
  }
  ::close(direct);
  ::close(upnp);
}

}  // namespace
}  // namespace livepeer
