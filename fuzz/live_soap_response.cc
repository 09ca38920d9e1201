// Any bytes as the router's answer to one SOAP request of the UPnP client, fed in pieces the
// first bytes plan, with the clock moving on. The second byte picks the request answered:
// GetExternalIPAddress, AddPortMapping, GetSpecificPortMappingEntry or DeletePortMapping (the
// others are answered as a router would). Checks that the client keeps at most one exchange
// open, that a mapping's port only moves up from its own, and that destruction ends.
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

class Handler : public livepeer::I_upnp_handler {
 public:
  void on_port_mapped(livepeer::upnp_mapping_t, uint16_t port, bool) override {
    check(port >= 20800);
    ++calls;
  }
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace livepeer;
  if (size < 3) return 0;
  static fakes::FakeClock clock(5000, 1700000000);
  const size_t plan_len = data[0] % 8 + 1;
  if (size < 2 + plan_len) return 0;
  static const char* const kActions[] = {"GetExternalIPAddress", "AddPortMapping",
                                         "GetSpecificPortMappingEntry", "DeletePortMapping"};
  const std::string action = kActions[data[1] % 4];
  const uint8_t* plan = data + 2;
  const std::string answer(reinterpret_cast<const char*>(data + 2 + plan_len),
                           size - 2 - plan_len);

  const platform::Adapter lan = fakes::lan_adapter(kLocal, kRouter);
  platform::set_adapter_source([lan] { return std::vector<platform::Adapter>{lan}; });

  fakes::RouterWire router;
  fakes::SsdpWire ssdp;
  router.standing["GET"] = fakes::reply(200, fakes::kTinyDescription);
  router.standing["GetExternalIPAddress"] =
      fakes::reply(200, fakes::soap_ok("GetExternalIPAddress",
                                       "<NewExternalIPAddress>11.22.33.44</NewExternalIPAddress>"));
  router.standing["AddPortMapping"] = fakes::reply(200, fakes::soap_ok("AddPortMapping"));
  router.standing["GetSpecificPortMappingEntry"] = fakes::reply(200, "");
  router.standing["DeletePortMapping"] = fakes::reply(200, "");
  router.standing["report"] = fakes::reply(200, "");
  fakes::RouterAnswer fuzzed;
  for (size_t at = 0, i = 0; at < answer.size(); ++i) {
    const size_t piece = size_t(plan[i % plan_len] % 64) * 41 + 1;
    fuzzed.pieces.push_back(answer.substr(at, piece));
    at += piece;
  }
  fuzzed.close_after = plan[0] & 0x80;
  router.script[action] = {fuzzed};

  Handler handler;
  {
    C_upnp client(kLocal, fakes::fake_network(&router, &ssdp, "10.9.0.5:5252/upnp_log"));
    const upnp_mapping_t id = client.add_mapping(20800, 1, &handler);
    client.run();
    ssdp.incoming.push_back(
        {"HTTP/1.1 200 OK\r\nLOCATION: http://10.1.0.1:5000/rootDesc.xml\r\n\r\n", kRouter, 1900,
         0});
    for (int pass = 0; pass < 64; ++pass) {
      client.run();
      clock.advance(plan[pass % plan_len] & 0x40 ? 2000 : 7);
      if (pass == 32 && action == "DeletePortMapping") client.remove_mapping(id);
      check(router.open_connections <= 2);  // one exchange and one report upload
      const upnp_mapping* m = client.mapping(id);
      check(!m || m->external_port >= 20800);
    }
  }
  check(handler.calls <= 1);
  platform::set_adapter_source(nullptr);
  return 0;
}
