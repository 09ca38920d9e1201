// Any bytes as SSDP datagrams to the UPnP client (from the router, or from another host), with a
// router that serves its description. The first byte plans the senders and the cuts. Checks that
// the client only ever connects to the router's address, never to this machine, and keeps at
// most one exchange open.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_router.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

constexpr uint32_t kLocal = 0x0A010002;
constexpr uint32_t kRouter = 0x0A010001;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace livepeer;
  if (size < 1) return 0;
  static fakes::FakeClock clock(5000, 1700000000);
  const uint8_t plan = data[0];
  const bool gateway_known = plan & 1;
  const platform::Adapter lan = fakes::lan_adapter(kLocal, gateway_known ? kRouter : 0);
  platform::set_adapter_source([lan] { return std::vector<platform::Adapter>{lan}; });

  fakes::RouterWire router;
  fakes::SsdpWire ssdp;
  router.standing["GET"] = fakes::reply(200, fakes::kTinyDescription);
  router.standing["GetExternalIPAddress"] = fakes::reply(200, "");
  {
    C_upnp client(kLocal, fakes::fake_network(&router, &ssdp));
    client.run();
    // The rest is cut into up to four datagrams at points the plan picks.
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (int i = 0; i < 4 && !rest.empty(); ++i) {
      const size_t cut = i == 3 ? rest.size() : rest.size() * ((plan >> (2 * i)) & 3) / 3;
      const uint32_t from = (plan >> (i + 2)) & 1 ? kRouter : 0x0A010009;
      ssdp.incoming.push_back({rest.substr(0, cut), from, 1900, 0});
      rest.erase(0, cut);
    }
    for (int pass = 0; pass < 8; ++pass) {
      client.run();
      clock.advance(300);
      check(router.open_connections <= 1);
    }
  }
  for (const auto& [ip, port] : router.connects) {
    check((ip >> 24) != 127);
    if (gateway_known) check(ip == kRouter);
  }
  platform::set_adapter_source(nullptr);
  return 0;
}
