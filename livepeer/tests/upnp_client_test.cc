// The UPnP client against a fake router and a fake SSDP socket on a fake clock: the search
// datagrams and their timing, which SSDP answers it takes, the control address, the SOAP texts,
// how each answer moves its requests and mappings, renewals, removal, destruction and reports.
#include "peers/upnp_client.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_router.h"
#include "net/net_helpers.h"
#include "platform/adapters.h"
#include "platform/log.h"

namespace livepeer {
namespace {

using namespace _HELPER_FUNCTION_::C_XML;
using fakes::reply;
using fakes::RouterAnswer;

// kLocal is the address the client is built with and also the fake adapter's own address; kRouter
// is the gateway that adapter reports, and kOther is a host on the same network that is neither.
constexpr uint32_t kLocal = 0x0A010002;   // 10.1.0.2
constexpr uint32_t kRouter = 0x0A010001;  // 10.1.0.1
constexpr uint32_t kOther = 0x0A010009;   // 10.1.0.9
// The description address the router announces. Its host and port match kRouter and 5000, which
// later checks expect on the connect and in the Host header.
const std::string kLocation = "http://10.1.0.1:5000/rootDesc.xml";
const std::string kReport = "10.9.0.5:5252/upnp_log";

// Reads the whole file through rdbuf(); the bytes are kept exactly as they are.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Read on the first call and kept in a function-local static, so every test and every comparison
// sees the same text. It is the default for make_geted and the basis of the expected report
// bodies.
const std::string& router_description() {
  static const std::string text = read_file(LIVEPEER_TEST_DATA "/miniupnpd_rootDesc.xml");
  return text;
}

// A description whose services sit where the client looks; `services` is the serviceList's
// content, `skip` leaves out one step of the path.
std::string description(const std::string& services, const std::string& url_base = "",
                        const std::string& skip = "") {
  // Both lambdas give an empty string when `skip` names the element, so every tag with that name
  // vanishes. For example, skip "device" drops all three device levels, not just one. The "<x/>"
  // puts something other than a device first inside the outer deviceList.
  auto open = [&](const char* name) { return skip == name ? "" : "<" + std::string(name) + ">"; };
  auto close = [&](const char* name) { return skip == name ? "" : "</" + std::string(name) + ">"; };
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (url_base.empty() ? "" : "<URLBase>" + url_base + "</URLBase>") + open("device") +
         open("deviceList") + "<x/>" + open("device") + open("deviceList") + open("device") +
         open("serviceList") + services + close("serviceList") + close("device") +
         close("deviceList") + close("device") + close("deviceList") + close("device") + "</root>";
}

// With an empty `control` the controlURL element is left out; the control-URL table uses this for
// a WANIP service that has none.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType>" +
         (control.empty() ? "" : "<controlURL>" + control + "</controlURL>") + "</service>";
}

// The two service types. Only kWanIp yields a control address; the "WANPPP only" case expects "".
const std::string kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// An SSDP search answer that ends with a blank line. `status` replaces the status line for the
// case-insensitivity and 404 cases, and an empty `location` leaves the LOCATION header out.
std::string ssdp_ok(const std::string& location, const std::string& status = "HTTP/1.1 200 OK") {
  return status + "\r\nCACHE-CONTROL: max-age=120\r\nST: " + kWanIp +
         "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 test/1\r\n" +
         (location.empty() ? "" : "LOCATION: " + location + "\r\n") + "\r\n";
}

// A gateway of 0 stands for "no known gateway" in the SSDP answer table.
platform::Adapter lan_adapter(uint32_t gateway) { return fakes::lan_adapter(kLocal, gateway); }

// Records every mapping notice so tests can count them and check their port and outcome.
class Notices : public I_upnp_handler {
 public:
  // Appended in call order; RequestAndAnswerTable expects exactly one entry per mapping, however
  // many renewals follow.
  void on_port_mapped(upnp_mapping_t m, uint16_t port, bool ok) override {
    calls.emplace_back(m, port, ok);
  }
  std::vector<std::tuple<upnp_mapping_t, uint16_t, bool>> calls;
};

// The value of one argument in a SOAP request text.
std::string argument(const std::string& text, const std::string& name) {
  const size_t at = text.find("<" + name + ">");
  if (at == std::string::npos) return "<none>";
  const size_t from = at + name.size() + 2;
  return text.substr(from, text.find("</" + name + ">") - from);
}

// SetUp installs hooks that capture `this`. TearDown destroys the client before clearing them, so
// anything the destructor does (deleting mappings, logging) still reaches this fixture's
// `adapters` and `printed`.
class UpnpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda returns the current `adapters` vector. A test that changes `adapters` before
    // make() therefore changes what the client sees, as the answer table does.
    platform::set_adapter_source([this] { return adapters; });
    // Only Stdout lines are kept; WithoutReportTargetOneLine counts lines in `printed`.
    platform::set_log_sink([this](platform::LogChannel ch, std::string_view text) {
      if (ch == platform::LogChannel::Stdout) printed.emplace_back(text);
    });
    // Standing answers are the router's reply to each request kind once no scripted answer for
    // that kind is queued. Tests queue failures in `router.script` and rely on these replies
    // afterwards, e.g. a later GetExternalIPAddress still yields 11.22.33.44.
    router.standing["GetExternalIPAddress"] =
        reply(200, fakes::soap_ok("GetExternalIPAddress",
                                  "<NewExternalIPAddress>11.22.33.44</NewExternalIPAddress>"));
    router.standing["AddPortMapping"] = reply(200, fakes::soap_ok("AddPortMapping"));
    router.standing["GetSpecificPortMappingEntry"] =
        reply(200, fakes::soap_ok("GetSpecificPortMappingEntry"));
    router.standing["DeletePortMapping"] = reply(200, fakes::soap_ok("DeletePortMapping"));
    // Reports are answered with an empty 200 so that sending them completes.
    router.standing["report"] = reply(200, "");
  }
  void TearDown() override {
    client.reset();
    platform::set_adapter_source(nullptr);
    platform::set_log_sink(nullptr);
  }

  // Builds the client on the fake network that joins the router wire, the SSDP wire and the report
  // target; WithoutReportTargetOneLine passes "" instead.
  void make(const std::string& report = kReport) {
    client = std::make_unique<C_upnp>(kLocal, fakes::fake_network(&router, &ssdp, report));
  }
  // One run() without moving the clock: anything timed only happens once the clock is advanced.
  void pass() { client->run(); }
  // Passes `step` ms apart for `ms` ms.
  void run_for(uint32_t ms, uint32_t step = 1) {
    // Runs, then advances. For example, run_for(1000, 10) makes 100 passes and moves the clock by
    // 1000 ms, and run_for(50) makes 50 passes 1 ms apart.
    for (uint32_t t = 0; t < ms; t += step) {
      client->run();
      clock.advance(step);
    }
  }
  // Queues a datagram as if it came from `from`, port 1900; the next pass reads it.
  void announce(const std::string& text, uint32_t from = kRouter) {
    ssdp.incoming.push_back({text, from, 1900, 0});
  }
  // A client that has read the router's description and knows its control address.
  void make_geted(const std::string& desc = router_description()) {
    // The first pass sends the searches, the announcement starts the description GET, and up to
    // ten passes let it finish. A failing ASSERT here returns only from this helper, so the
    // calling test still continues.
    router.standing["GET"] = reply(200, desc);
    make();
    pass();
    announce(ssdp_ok(kLocation));
    for (int i = 0; i < 10 && client->state("gateway_state") != "geted"; ++i) pass();
    ASSERT_EQ(client->state("gateway_state"), "geted");
  }
  // SOAP action kinds in the order sent, without the description GET and without reports, so
  // tables compare only the control exchanges.
  std::vector<std::string> soap_kinds() const {
    std::vector<std::string> out;
    for (const auto& r : router.requests)
      if (r.kind != "GET" && r.kind != "report") out.push_back(r.kind);
    return out;
  }

  // The fake clock starts at 5000 ms; tests compare ticks by difference or against `start` values
  // they read.
  fakes::FakeClock clock{5000};
  // By default a single LAN adapter whose gateway is kRouter, so SSDP answers from kRouter are
  // taken.
  std::vector<platform::Adapter> adapters{lan_adapter(kRouter)};
  fakes::RouterWire router;
  fakes::SsdpWire ssdp;
  // Held by unique_ptr so reset() runs the destructor at a chosen moment.
  // DestructionDeletesEveryMappingWithin3000Ms shows that the destructor sends DeletePortMapping
  // requests and moves the fake clock.
  std::unique_ptr<C_upnp> client;
  Notices notices;
  std::vector<std::string> printed;
};

// The first pass sends a batch of five M-SEARCH datagrams to the SSDP group on port 1900, with
// "upnp:rootdevice" twice and last.
TEST_F(UpnpClient, SearchDatagramsAndTheirTiming) {
  make();
  pass();
  const std::string head =
      "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\n"
      "MX: 5\r\nST: ";
  const std::vector<std::string> expected = {
      head + "urn:schemas-upnp-org:service:WANPPPConnection:1\r\n\r\n",
      head + "urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n",
      head + "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
      head + "upnp:rootdevice\r\n\r\n",
      head + "upnp:rootdevice\r\n\r\n",
  };
  ASSERT_EQ(ssdp.sent.size(), 5u) << "the first search goes out on the first pass";
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ssdp.sent[i].bytes, expected[i]);
    EXPECT_EQ(ssdp.sent[i].ip, C_upnp::kSsdpGroup);
    EXPECT_EQ(ssdp.sent[i].port, 1900);
  }
  EXPECT_EQ(client->state("device_state"), "checking");

  // The waits double from 118 ms while they stay within 60416 ms: 118, 236, 472, 944, 1888, 3776,
  // 7552, 15104, 30208, 60416 (ten waits). Two flat 60000 ms waits follow.
  std::vector<uint32_t> waits;
  for (uint32_t w = 118; w <= 60416; w *= 2) waits.push_back(w);
  waits.insert(waits.end(), {60000, 60000});
  // The list must end on a flat 60000 ms wait.
  ASSERT_EQ(waits.back() - 0, 60000u);
  for (uint32_t w : waits) {
    const size_t before = ssdp.sent.size();
    // At one ms short of each wait nothing goes out; one ms later the next batch of five does, so
    // each wait is measured from the batch before it.
    clock.advance(w - 1);
    pass();
    EXPECT_EQ(ssdp.sent.size(), before) << "one ms before a wait of " << w;
    clock.advance(1);
    pass();
    ASSERT_EQ(ssdp.sent.size(), before + 5) << "after a wait of " << w;
    EXPECT_EQ(ssdp.sent.back().bytes, expected[4]);
  }

  // Once the description has been read, searching stops: 200 s of passes add no datagram.
  router.standing["GET"] = reply(200, router_description());
  announce(ssdp_ok(kLocation));
  for (int i = 0; i < 5; ++i) pass();
  ASSERT_EQ(client->state("gateway_state"), "geted");
  const size_t searches = ssdp.sent.size();
  run_for(200000, 500);
  EXPECT_EQ(ssdp.sent.size(), searches) << "nothing is searched once the router is in use";
}

// With the socket's bind refused, the socket is opened only once, and the device state stays
// "checking" across 100 passes.
TEST_F(UpnpClient, WithoutSsdpSocketNothingIsSearched) {
  ssdp.refuse_bind = true;
  make();
  run_for(1000, 10);
  EXPECT_EQ(ssdp.opened, 1) << "the socket is tried on the first pass only";
  EXPECT_EQ(client->state("device_state"), "checking");
}

// `gateway_known` chooses kRouter or 0 as the adapter's gateway. `fetch` says whether the datagram
// opens a new connection. `location` is the expected description_address() afterwards, "" when
// none was recorded.
struct AnswerCase {
  const char* label;
  bool gateway_known;
  const char* before;  // "none", "in flight" (a description exchange waits), "read"
  std::string datagram;
  uint32_t sender;
  bool fetch;  // a description exchange starts
  std::string location;
};

TEST_F(UpnpClient, SsdpAnswerTable) {
  const std::string other = "http://10.1.0.9:5000/desc.xml";
  const std::vector<AnswerCase> cases = {
      {"answer from the gateway", true, "none", ssdp_ok(kLocation), kRouter, true, kLocation},
      {"answer from another host", true, "none", ssdp_ok(kLocation), kOther, false, ""},
      {"no known gateway: any host", false, "none", ssdp_ok(other), kOther, true, other},
      {"status line without regard to case", true, "none",
       ssdp_ok(kLocation, "http/1.1 200 ok"), kRouter, true, kLocation},
      {"another status", true, "none", ssdp_ok(kLocation, "HTTP/1.1 404 Not Found"), kRouter,
       false, ""},
      {"NOTIFY", true, "none",
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
       "NTS: ssdp:alive\r\nLOCATION: " + kLocation + "\r\n\r\n",
       kRouter, true, kLocation},
      {"our own M-SEARCH looped back", false, "none",
       "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\n"
       "MX: 5\r\nST: upnp:rootdevice\r\n\r\n",
       kLocal, false, ""},
      {"no LOCATION", true, "none", ssdp_ok(""), kRouter, false, ""},
      {"header without its end", true, "none", "HTTP/1.1 200 OK\r\nLOCATION: " + kLocation,
       kRouter, false, ""},
      {"a 127.0.0.1 LOCATION", false, "none", ssdp_ok("http://127.0.0.1:5000/d.xml"), kOther,
       false, "http://127.0.0.1:5000/d.xml"},
      {"LOCATION on another host than the gateway", true, "none", ssdp_ok(other), kRouter, false,
       other},
      {"a 2000-character LOCATION", true, "none",
       ssdp_ok("http://10.1.0.1:5000/" + std::string(1979, 'a')), kRouter, false,
       "http://10.1.0.1:5000/" + std::string(1979, 'a')},
      {"exchange in flight", true, "in flight", ssdp_ok("http://10.1.0.1:5001/x.xml"), kRouter,
       false, "http://10.1.0.1:5001/x.xml"},
      {"description already read", true, "read", ssdp_ok("http://10.1.0.1:5001/x.xml"), kRouter,
       false, "http://10.1.0.1:5001/x.xml"},
      {"a non-http LOCATION", true, "none", ssdp_ok("ftp://10.1.0.1/d.xml"), kRouter, false,
       "ftp://10.1.0.1/d.xml"},
      {"a LOCATION naming a host: never looked up", true, "none",
       ssdp_ok("http://router.invalid:5000/d.xml"), kRouter, false,
       "http://router.invalid:5000/d.xml"},
      {"garbage", false, "none", std::string("\x01\xff\0garbage\r\n\r\n", 14), kOther, false, ""},
      {"an empty datagram", true, "none", "", kRouter, false, ""},
      {"a 65507-byte datagram", true, "none", "HTTP/1.1 200 OK\r\n" + std::string(65490, 'x'),
       kRouter, false, ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh wires per case, so standing answers from SetUp are gone here and GET has no answer
    // unless a case sets one.
    router = fakes::RouterWire();
    ssdp = fakes::SsdpWire();
    adapters = {lan_adapter(c.gateway_known ? kRouter : 0)};
    make();
    pass();
    // "read" stands a description with only a WANPPP service. "in flight" stands nothing, so the
    // GET stays open and the description root stays empty.
    if (std::string(c.before) != "none") {
      if (std::string(c.before) == "read")
        router.standing["GET"] = reply(200, description(service(kWanPpp, "/ctl/PPP")));
      announce(ssdp_ok(kLocation));
      for (int i = 0; i < 5; ++i) pass();
      ASSERT_EQ(router.connects.size(), 1u);
      // The root is empty exactly when the earlier exchange is still waiting.
      EXPECT_EQ(!client->description().root, std::string(c.before) == "in flight");
    }
    const size_t connects = router.connects.size();
    announce(c.datagram, c.sender);
    pass();
    // Each fetch opens exactly one new connection, and every fetching case expects port 5000.
    EXPECT_EQ(router.connects.size() - connects, c.fetch ? 1u : 0u);
    EXPECT_EQ(client->description_address(), c.location);
    if (c.fetch) {
      EXPECT_EQ(router.connects.back().second, 5000);
    }
    // Destroyed before the next case replaces the wires it was built on.
    client.reset();
  }
}

struct ControlCase {
  const char* label;
  std::string description;
  std::string location;
  std::string url;
};

TEST(UpnpControlUrl, Table) {
  const std::string ip = service(kWanIp, "/ctl/IPConn");
  const std::vector<ControlCase> cases = {
      {"relative with /, no URLBase", description(ip), kLocation,
       "http://10.1.0.1:5000/ctl/IPConn"},
      {"relative without /, no URLBase", description(service(kWanIp, "ctl/IPConn")), kLocation,
       "http://10.1.0.1:5000/ctl/IPConn"},
      {"location without port", description(ip), "http://10.1.0.1/d.xml",
       "http://10.1.0.1:80/ctl/IPConn"},
      {"URLBase with a final /", description(ip, "http://10.1.0.1:6000/"), kLocation,
       "http://10.1.0.1:6000/ctl/IPConn"},
      {"URLBase without a final /", description(ip, "http://10.1.0.1:6000"), kLocation,
       "http://10.1.0.1:6000/ctl/IPConn"},
      {"URLBase with /, control without", description(service(kWanIp, "c"), "http://h:1/"),
       kLocation, "http://h:1/c"},
      {"absolute HTTP://", description(service(kWanIp, "HTTP://10.1.0.1:7000/c")), kLocation,
       "http://10.1.0.1:7000/c"},
      {"absolute on another host", description(service(kWanIp, "http://10.1.0.9:7000/c")),
       kLocation, "http://10.1.0.9:7000/c"},
      {"WANPPP only", description(service(kWanPpp, "/ctl/PPP")), kLocation, ""},
      {"first WANIP service without control URL passed",
       description(service(kWanIp, "") + service(kWanPpp, "/p") + service(kWanIp, "/second")),
       kLocation, "http://10.1.0.1:5000/second"},
      {"the miniupnpd description", router_description(), kLocation,
       "http://10.1.0.1:5000/ctl/IPConn"},
      {"no root", "", kLocation, ""},
  };
  // Dropping any one step of the device/deviceList/serviceList path must give no address.
  for (const char* step : {"device", "deviceList", "serviceList"})
    EXPECT_EQ(upnp_control_url(
                  [&] {
                    xml_document d;
                    const std::string text = description(ip, "", step);
                    parse_xml(d, text.data(), text.size());
                    return d;
                  }(),
                  kLocation),
              "")
        << "without " << step;
  for (const ControlCase& c : cases) {
    xml_document d;
    parse_xml(d, c.description.data(), c.description.size());
    EXPECT_EQ(upnp_control_url(d, c.location), c.url) << c.label;
  }
}

// The code is taken from errorCode inside detail under any envelope prefix, even with an extra
// child in detail. A missing detail, a non-numeric code, a renamed element, empty text, non-XML or
// an unclosed document all give 0.
TEST(UpnpErrorCode, Table) {
  const std::string fault = fakes::soap_fault(718);
  // Replaces every occurrence. The search resumes after the inserted text, so the replacement
  // itself is never searched again.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {fault, 718},
      {replace(fault, "s:", "SOAP-ENV:"), 718},
      {replace(fault, "s:", "m:"), 718},  // other prefixes: the first child element
      {replace(fault, "<detail>", "<detail><x/>"), 718},
      {replace(replace(fault, "<detail>", ""), "</detail>", ""), 0},
      {replace(fault, ">718<", ">abc<"), 0},
      {replace(fault, "errorCode", "code"), 0},
      {"", 0},
      {"not xml", 0},
      {"<a><b>", 0},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(upnp_error_code(body), code) << body;
}

// The two styles differ only in the prefix of Envelope, encodingStyle and Body ("s" or
// "SOAP-ENV"); xmlns:s is declared the same in both. With protocol left unset the text says TCP,
// and the description uses the internal port, 20800.
TEST(UpnpEnvelope, GoldenTextsInBothStyles) {
  upnp_mapping m;
  m.local_ip = kLocal;
  m.internal_port = 20800;
  m.external_port = 20801;
  const std::string s_add =
      "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>\n"
      "<NewExternalPort>20801</NewExternalPort>\n<NewProtocol>TCP</NewProtocol>\n"
      "<NewInternalPort>20800</NewInternalPort>\n<NewInternalClient>10.1.0.2</NewInternalClient>\n"
      "<NewEnabled>1</NewEnabled>\n<NewPortMappingDescription>ovbc_peer_port:TCP:20800"
      "</NewPortMappingDescription>\n<NewLeaseDuration>20</NewLeaseDuration>\n</u:AddPortMapping>\n"
      "</s:Body>\n</s:Envelope>\n";
  EXPECT_EQ(upnp_envelope("AddPortMapping", &m, false), s_add);
  const std::string env_get =
      "<?xml version=\"1.0\"?>\n<SOAP-ENV:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\" SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<SOAP-ENV:Body><u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:"
      "WANIPConnection:1\"></u:GetExternalIPAddress>\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
  EXPECT_EQ(upnp_envelope("GetExternalIPAddress", nullptr, true), env_get);

  // The key that Delete and GetSpecificPortMappingEntry carry: remote host, external port and
  // protocol, with no lease or internal client.
  const std::string key =
      "<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>20801</NewExternalPort>\n"
      "<NewProtocol>UDP</NewProtocol>\n";
  // Protocol 0 is written as UDP.
  m.protocol = 0;
  for (const bool style : {false, true}) {
    const std::string p = style ? "SOAP-ENV" : "s";
    const std::string head = "<?xml version=\"1.0\"?>\n<" + p +
                             ":Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" " +
                             p + ":encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><" +
                             p + ":Body>";
    const std::string tail = "</" + p + ":Body>\n</" + p + ":Envelope>\n";
    for (const std::string action : {"DeletePortMapping", "GetSpecificPortMappingEntry"}) {
      EXPECT_EQ(upnp_envelope(action, &m, style),
                head + "<u:" + action + " xmlns:u=\"" + kWanIp + "\">" + key + "</u:" + action +
                    ">\n" + tail);
    }
    EXPECT_EQ(upnp_envelope("GetExternalIPAddress", nullptr, style),
              head + "<u:GetExternalIPAddress xmlns:u=\"" + kWanIp +
                  "\"></u:GetExternalIPAddress>\n" + tail);
  }
  // With "725" recorded as AddPortMapping's last error, the lease becomes 0 instead of 20, here in
  // SOAP-ENV style.
  m.protocol = 1;
  m.last_error["AddPortMapping"] = "725";
  const std::string add725 = upnp_envelope("AddPortMapping", &m, true);
  EXPECT_EQ(argument(add725, "NewLeaseDuration"), "0");
  EXPECT_NE(add725.find("<SOAP-ENV:Body><u:AddPortMapping"), std::string::npos);

  // The golden text must also parse as XML, with the internal client in dotted form.
  TiXmlDocument doc;
  doc.Parse(s_add.c_str());
  ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
  const TiXmlElement* body = doc.RootElement()->FirstChildElement("s:Body");
  ASSERT_NE(body, nullptr);
  const TiXmlElement* call = body->FirstChildElement("u:AddPortMapping");
  ASSERT_NE(call, nullptr);
  EXPECT_STREQ(call->FirstChildElement("NewInternalClient")->GetText(), "10.1.0.2");
}

// A full POST: the path comes from the control URL /ctl/IPConn, the Host from the LOCATION, and
// Content-Length is the envelope's size. The first attempt uses the "s" style, and external and
// internal ports are both 20800 when nothing fails.
TEST_F(UpnpClient, WholeAddPortMappingPost) {
  make_geted();
  client->add_mapping(20800, 1, &notices);
  run_for(50);
  const auto adds = router.of_kind("AddPortMapping");
  ASSERT_EQ(adds.size(), 1u);
  upnp_mapping m;
  m.local_ip = kLocal;
  m.internal_port = m.external_port = 20800;
  const std::string body = upnp_envelope("AddPortMapping", &m, false);
  EXPECT_EQ(adds[0]->text,
            "POST /ctl/IPConn HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
            "Accept-Language: zh-cn\r\nConnection: Close\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nHost: 10.1.0.1:5000\r\n"
                "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
                "User-Agent: OrvoUPnP\r\n\r\n" + body);
  EXPECT_EQ(adds[0]->ip, kRouter);
  EXPECT_EQ(adds[0]->port, 5000);
  const auto gets = router.of_kind("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]->text,
            "GET /rootDesc.xml HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
            "Accept-Language: zh-cn\r\nConnection: Close\r\nContent-Length: 0\r\n"
            "Host: 10.1.0.1:5000\r\nUser-Agent: HTTP-TOOL\r\n\r\n");
}

// `depth` opening tags and then their closings; 100000 levels make 700000 bytes (3 + 4 per level).
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

// Only the status line is sent, then the router breaks the connection (the `true`).
RouterAnswer partial_500_then_close() { return RouterAnswer{{"HTTP/1.1 500 Internal"}, true}; }

// `script` queues answers per action ahead of the standing ones. `kinds`, `leases` and `reports`
// are what the router sees after the description GET. `final_port`, `state` and `external` are
// what the client holds at the end.
struct RequestCase {
  const char* label;
  std::map<std::string, std::deque<RouterAnswer>> script;
  uint16_t port;  // the mapping's internal port
  uint32_t run_ms;
  std::vector<std::string> kinds;
  uint16_t final_port;
  std::vector<std::string> leases;  // of each AddPortMapping sent
  std::string state;
  int reports;
  uint32_t external;
  // The request at index `first` goes out at least `min_gap` ms after the one before it (and
  // within 20 ms more); 0 for none.
  size_t first = 0;
  uint32_t min_gap = 0;
};

TEST_F(UpnpClient, RequestAndAnswerTable) {
  const std::string get = "GetExternalIPAddress", add = "AddPortMapping",
                    entry = "GetSpecificPortMappingEntry";
  auto fault = [](int code) { return reply(500, fakes::soap_fault(code)); };
  auto external = [](const std::string& inner) {
    return reply(200, "<?xml version=\"1.0\"?>\n<s:Envelope><s:Body>" + inner +
                          "</s:Body></s:Envelope>");
  };
  const uint32_t kExternal = 0x0B16212C;  // 11.22.33.44
  // Case traces. In "725 twice", adds 1 and 2 fail and add 3 follows at least 1000 ms after add 2.
  // In "718: the next port", the second add goes out within 20 ms on port 20801. In "silence", the
  // gap is 11000 ms.
  const std::vector<RequestCase> cases = {
      {"2xx paths", {}, 20800, 200, {get, add, entry}, 20800, {"20"}, "started", 0, kExternal},
      {"725: lease 0, renewed every 18 s", {{add, {fault(725)}}}, 20800, 19000,
       {get, add, add, entry, add, entry}, 20800, {"20", "0", "0"}, "started", 0, kExternal},
      {"725 twice is an error", {{add, {fault(725), fault(725)}}}, 20800, 1500,
       {get, add, add, add, entry}, 20800, {"20", "0", "0"}, "started", 1, kExternal, 3, 1000},
      {"718: the next port", {{add, {fault(718)}}}, 20800, 200, {get, add, add, entry}, 20801,
       {"20", "20"}, "started", 0, kExternal, 2, 0},
      {"501: the next port", {{add, {fault(501)}}}, 20800, 200, {get, add, add, entry}, 20801,
       {"20", "20"}, "started", 0, kExternal},
      {"718 at 65535 is an error", {{add, {fault(718)}}}, 65535, 1500, {get, add, add, entry},
       65535, {"20", "20"}, "started", 1, kExternal, 2, 1000},
      {"606", {{add, {fault(606)}}}, 20800, 1500, {get, add, add, entry}, 20800, {"20", "20"},
       "started", 1, kExternal, 2, 1000},
      {"302 only removes the request", {{add, {reply(302, "")}}}, 20800, 1500,
       {get, add, add, entry}, 20800, {"20", "20"}, "started", 0, kExternal, 2, 1000},
      {"403", {{add, {reply(403, "")}}}, 20800, 1500, {get, add, add, entry}, 20800,
       {"20", "20"}, "started", 1, kExternal, 2, 1000},
      {"500, empty body", {{add, {reply(500, "")}}}, 20800, 1500, {get, add, add, entry}, 20800,
       {"20", "20"}, "started", 1, kExternal, 2, 1000},
      {"500, not XML", {{add, {reply(500, "no xml here")}}}, 20800, 1500,
       {get, add, add, entry}, 20800, {"20", "20"}, "started", 1, kExternal, 2, 1000},
      {"500, malformed", {{add, {reply(500, "<s:Envelope><s:Body>")}}}, 20800, 1500,
       {get, add, add, entry}, 20800, {"20", "20"}, "started", 1, kExternal, 2, 1000},
      {"500, 100000 deep", {{add, {reply(500, nested(100000))}}}, 20800, 1500,
       {get, add, add, entry}, 20800, {"20", "20"}, "started", 1, kExternal, 2, 1000},
      {"GetExternalIPAddress fails", {{get, {fault(501)}}}, 20800, 1500, {get, add, get, entry},
       20800, {"20"}, "started", 1, kExternal, 1, 1000},
      {"HTTP/1.1 500, then a break", {{add, {partial_500_then_close()}}}, 20800, 1500,
       {get, add, add, entry}, 20800, {"20", "20"}, "started", 0, kExternal, 2, 1000},
      {"no Content-Length, header and body in one read",
       {{add, {RouterAnswer{{fakes::http_answer(200, fakes::soap_ok(add), false)}, false}}}},
       20800, 11500, {get, add, add, entry}, 20800, {"20", "20"}, "started", 0, kExternal, 2,
       11000},
      {"no Content-Length, two reads: an empty body",
       {{add, {RouterAnswer{{"HTTP/1.1 200 OK\r\n\r\n", fakes::soap_ok(add)}, false}}}}, 20800,
       200, {get, add, entry}, 20800, {"20"}, "started", 0, kExternal},
      {"external address under another prefix",
       {{get, {external("<m:GetExternalIPAddressResponse><NewExternalIPAddress>1.2.3.4"
                        "</NewExternalIPAddress></m:GetExternalIPAddressResponse>")}}},
       20800, 1500, {get, add, get, entry}, 20800, {"20"}, "started", 0, kExternal, 1, 1000},
      {"external address not an address",
       {{get, {external("<u:GetExternalIPAddressResponse><NewExternalIPAddress>not.an.ip"
                        "</NewExternalIPAddress></u:GetExternalIPAddressResponse>")}}},
       20800, 1500, {get, add, get, entry}, 20800, {"20"}, "started", 0, kExternal, 1, 1000},
      {"silence", {{add, {RouterAnswer{{}, false}}}}, 20800, 11500, {get, add, add, entry}, 20800,
       {"20", "20"}, "started", 0, kExternal, 2, 11000},
      {"Content-Length above 1 MiB",
       {{add, {RouterAnswer{{"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"}, false}}}},
       20800, 1500, {get, add, add, entry}, 20800, {"20", "20"}, "started", 0, kExternal, 2,
       1000},
      {"Content-Length 10^12",
       {{add, {RouterAnswer{{"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n"}, false}}}},
       20800, 1500, {get, add, add, entry}, 20800, {"20", "20"}, "started", 0, kExternal, 2,
       1000},
      {"negative Content-Length: the body never completes",
       {{add, {RouterAnswer{{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc"}, false}}}}, 20800,
       11500, {get, add, add, entry}, 20800, {"20", "20"}, "started", 0, kExternal, 2, 11000},
      {"a header that never ends",
       {{add, {RouterAnswer{{"HTTP/1.1 200 OK\r\n" + std::string(20000, 'x')}, false}}}}, 20800,
       1500, {get, add, add, entry}, 20800, {"20", "20"}, "started", 0, kExternal, 2, 1000},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Only requests, script and notices are reset between cases; the standing answers from SetUp
    // stay.
    router.requests.clear();
    router.script = c.script;
    notices.calls.clear();
    make_geted();
    // The description exchange is counted here and erased below, so `first` indexes from the first
    // SOAP request.
    const size_t gets = router.requests.size();
    const upnp_mapping_t id = client->add_mapping(c.port, 1, &notices);
    run_for(c.run_ms);
    router.requests.erase(router.requests.begin(), router.requests.begin() + long(gets));

    EXPECT_EQ(soap_kinds(), c.kinds);
    const upnp_mapping* m = client->mapping(id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->external_port, c.final_port);
    EXPECT_EQ(m->state, c.state);
    std::vector<std::string> leases;
    for (const auto* r : router.of_kind("AddPortMapping"))
      leases.push_back(argument(r->text, "NewLeaseDuration"));
    EXPECT_EQ(leases, c.leases);
    EXPECT_EQ(int(router.of_kind("report").size()), c.reports);
    EXPECT_EQ(client->external_ip(), c.external);
    // Every case, failing ones included, ends with one successful notice on the final port.
    ASSERT_EQ(notices.calls.size(), 1u) << "one notice, whatever the renewals";
    EXPECT_EQ(notices.calls[0], std::make_tuple(id, c.final_port, true));
    // Ticks skip reports, matching the kinds the table lists.
    if (c.first) {
      std::vector<uint32_t> ticks;
      for (const auto& r : router.requests)
        if (r.kind != "report") ticks.push_back(r.tick);
      ASSERT_GT(ticks.size(), c.first);
      const uint32_t gap = ticks[c.first] - ticks[c.first - 1];
      EXPECT_GE(gap, c.min_gap);
      EXPECT_LE(gap, c.min_gap + 20);
    }
    // No case may leave a connection open.
    EXPECT_EQ(router.open_connections, 0);
    client.reset();
  }
}

// The scripted bad answer is used for the first GET and the standing good one afterwards. An
// announcement within 1000 ms of the failure opens nothing; one after 1105 ms fetches again and
// succeeds.
TEST_F(UpnpClient, UnusableDescriptionsAreFetchedAgainAfterThePause) {
  const std::string& good = router_description();
  const std::vector<std::pair<const char*, RouterAnswer>> cases = {
      {"404", reply(404, good)},
      {"not XML", reply(200, "no xml here")},
      {"truncated", reply(200, good.substr(0, 1000))},
      {"two roots", reply(200, "<a></a><b></b>")},
      {"100000 deep", reply(200, nested(100000))},
      {"a break", RouterAnswer{{good.substr(0, 100)}, true}},
  };
  for (const auto& [label, answer] : cases) {
    SCOPED_TRACE(label);
    router = fakes::RouterWire();
    router.script["GET"] = {answer};
    router.standing["GET"] = reply(200, good);
    make();
    pass();
    announce(ssdp_ok(kLocation));
    run_for(5);
    EXPECT_EQ(router.of_kind("GET").size(), 1u);
    EXPECT_EQ(client->state("gateway_state"), "");
    EXPECT_FALSE(client->description().root);
    announce(ssdp_ok(kLocation));
    run_for(900);
    EXPECT_EQ(router.connects.size(), 1u) << "no exchange within 1000 ms of a failed one";
    run_for(200);
    announce(ssdp_ok(kLocation));
    run_for(5);
    EXPECT_EQ(router.of_kind("GET").size(), 2u);
    EXPECT_EQ(client->state("gateway_state"), "geted");
    client.reset();
  }
}

// The answer goes out one byte per piece, one byte per second with run_for's 1000 ms steps. The
// exchange is closed at 10000 ms, and the retry comes at least 11000 ms after the first add, 10000
// ms plus the 1000 ms pause.
TEST_F(UpnpClient, TrickleIsGivenUpAfterTenSeconds) {
  RouterAnswer trickle;
  for (char c : fakes::http_answer(200, fakes::soap_ok("AddPortMapping")))
    trickle.pieces.push_back(std::string(1, c));
  router.script["AddPortMapping"] = {trickle};
  make_geted();
  client->add_mapping(20800, 1, &notices);
  run_for(50);
  ASSERT_EQ(router.of_kind("AddPortMapping").size(), 1u);
  const uint32_t first = router.of_kind("AddPortMapping")[0]->tick;
  run_for(12000, 1000);  // one byte a second
  EXPECT_EQ(router.open_connections, 0) << "closed at 10000 ms";
  run_for(100);
  const auto adds = router.of_kind("AddPortMapping");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_GE(adds[1]->tick - first, 11000u);
}

// Each broken 500 flips the envelope style: s, SOAP-ENV, then s again, which gets the standing
// success. 3000 ms leaves room for two 1000 ms pauses.
TEST_F(UpnpClient, EnvelopeStyleSwitchesOnABrokenFiftyX) {
  router.script["AddPortMapping"] = {partial_500_then_close(), partial_500_then_close()};
  make_geted();
  client->add_mapping(20800, 1, &notices);
  run_for(3000);
  const auto adds = router.of_kind("AddPortMapping");
  ASSERT_EQ(adds.size(), 3u);
  auto style = [](const std::string& text) {
    return text.find("<SOAP-ENV:Envelope xmlns:s=") != std::string::npos ? "SOAP-ENV" : "s";
  };
  EXPECT_STREQ(style(adds[0]->text), "s");
  EXPECT_STREQ(style(adds[1]->text), "SOAP-ENV");
  EXPECT_STREQ(style(adds[2]->text), "s");
  EXPECT_EQ(router.of_kind("report").size(), 0u) << "a break is not reported";
}

// Renewal needs strictly more than 18000 ms since last_added: nothing goes out at +18000 even
// after two passes, and an add follows within 20 ms at +18001. `m` is read again after the passes
// and must stay valid.
TEST_F(UpnpClient, RenewalAfterMoreThan18000Ms) {
  make_geted();
  const upnp_mapping_t id = client->add_mapping(20800, 1, &notices);
  run_for(100);
  const upnp_mapping* m = client->mapping(id);
  ASSERT_EQ(m->adds, 1u);
  for (int renewal = 1; renewal <= 2; ++renewal) {
    const size_t adds = router.of_kind("AddPortMapping").size();
    clock.set(m->last_added + 18000);
    pass();
    pass();
    EXPECT_EQ(router.of_kind("AddPortMapping").size(), adds) << "not at 18000 ms";
    clock.set(m->last_added + 18001);
    run_for(20);
    EXPECT_EQ(router.of_kind("AddPortMapping").size(), adds + 1) << "at 18001 ms";
    EXPECT_EQ(m->adds, 1u + renewal);
  }
  EXPECT_EQ(notices.calls.size(), 1u);
  EXPECT_EQ(soap_kinds(), (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping",
                                                    "GetSpecificPortMappingEntry", "AddPortMapping",
                                                    "GetSpecificPortMappingEntry", "AddPortMapping",
                                                    "GetSpecificPortMappingEntry"}));
}

// The first client never reads a description, so its mapping is dropped at once on removal.
TEST_F(UpnpClient, RemovalAndDeletion) {
  make();
  const upnp_mapping_t early = client->add_mapping(20800, 1, &notices);
  run_for(10);
  client->remove_mapping(early);
  EXPECT_EQ(client->mapping(early), nullptr) << "a mapping never queued is simply dropped";
  // An id that was never handed out; nothing is checked except that the test goes on.
  client->remove_mapping(12345);

  client.reset();
  // Fault 714 on delete still ends the mapping as stopped and deleted, with no report, and no
  // renewal comes in the next 40 s.
  router.script["DeletePortMapping"] = {reply(500, fakes::soap_fault(714))};
  make_geted();
  const upnp_mapping_t id = client->add_mapping(20800, 1, &notices);
  run_for(100);
  client->remove_mapping(id);
  run_for(100);
  const upnp_mapping* m = client->mapping(id);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->deleted);
  EXPECT_EQ(m->state, "stoped") << "714: already gone";
  EXPECT_EQ(router.of_kind("DeletePortMapping").size(), 1u);
  EXPECT_EQ(router.of_kind("report").size(), 0u);
  EXPECT_EQ(argument(router.of_kind("DeletePortMapping")[0]->text, "NewExternalPort"), "20800");
  run_for(40000, 10);
  EXPECT_EQ(router.of_kind("AddPortMapping").size(), 1u) << "a deleted mapping is not renewed";
  EXPECT_EQ(notices.calls.size(), 1u);
}

// After use, neither a byebye nor another LOCATION changes the description address. In 20 s there
// is one renewal (two adds in all) and no second GET.
TEST_F(UpnpClient, ByebyeAfterUseChangesNothing) {
  make_geted();
  client->add_mapping(20800, 1, &notices);
  run_for(100);
  announce("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\n\r\n");
  announce(ssdp_ok("http://10.1.0.1:6000/other.xml"));
  run_for(20000, 5);
  EXPECT_EQ(client->description_address(), kLocation);
  EXPECT_EQ(router.of_kind("AddPortMapping").size(), 2u) << "renewals go on";
  EXPECT_EQ(router.of_kind("GET").size(), 1u);
}

// Destruction deletes the mappings in the order they were added, inside 3000 ms of fake time.
// Against a silent router it spends between 3000 and 3100 ms and leaves no connection open.
TEST_F(UpnpClient, DestructionDeletesEveryMappingWithin3000Ms) {
  make_geted();
  client->add_mapping(20800, 1, &notices);
  client->add_mapping(20801, 1, &notices);
  run_for(200);
  ASSERT_EQ(router.of_kind("AddPortMapping").size(), 2u);
  const uint32_t start = clock.now();
  client.reset();
  const auto deletes = router.of_kind("DeletePortMapping");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(argument(deletes[0]->text, "NewExternalPort"), "20800");
  EXPECT_EQ(argument(deletes[1]->text, "NewExternalPort"), "20801");
  EXPECT_LT(deletes[1]->tick - start, 3000u);

  // A router that never answers: destruction still ends after 3000 ms.
  router.standing.erase("DeletePortMapping");
  make_geted();
  client->add_mapping(20800, 1, &notices);
  run_for(200);
  const uint32_t silent_start = clock.now();
  client.reset();
  EXPECT_GE(clock.now() - silent_start, 3000u);
  EXPECT_LT(clock.now() - silent_start, 3100u);
  EXPECT_EQ(router.open_connections, 0);
}

// Without a router, destruction takes no fake time and sends nothing.
TEST_F(UpnpClient, NoRouterMeansNoDeletionPasses) {
  make();
  client->add_mapping(20800, 1, &notices);
  run_for(100);
  const uint32_t start = clock.now();
  client.reset();
  EXPECT_EQ(clock.now(), start);
  EXPECT_TRUE(router.requests.empty());
}

// The body of the n-th report and its headers.
struct Report {
  std::string head, body;
};
// Splits each report at its first blank line; the head keeps the "\r\n\r\n".
std::vector<Report> reports(const fakes::RouterWire& router) {
  std::vector<Report> out;
  for (const auto* r : router.of_kind("report")) {
    const size_t end = r->text.find("\r\n\r\n");
    out.push_back({r->text.substr(0, end + 4), r->text.substr(end + 4)});
  }
  return out;
}

// After about 30 s, the body is the description serialized by write_xml into at most 102400 bytes,
// and file_flag is that body's MD5 in hex. Later passes send no second timed report.
TEST_F(UpnpClient, TimedReportWithTheDescription) {
  make_geted();
  run_for(31000, 10);
  const auto sent = reports(router);
  ASSERT_EQ(sent.size(), 1u);
  xml_document d;
  const std::string& desc = router_description();
  ASSERT_TRUE(parse_xml(d, desc.data(), desc.size()));
  std::vector<char> buffer(102400);
  const std::string written(buffer.data(), write_xml(102400, d, buffer.data()));
  EXPECT_EQ(sent[0].body, written);
  EXPECT_EQ(sent[0].head.substr(0, 24), "POST /upnp_log HTTP/1.1\r");
  EXPECT_NE(sent[0].head.find("\r\nHost: 10.9.0.5:5252\r\n"), std::string::npos);
  EXPECT_NE(sent[0].head.find("\r\nlog_parameter: upnp_done\r\n"), std::string::npos);
  EXPECT_NE(sent[0].head.find("\r\nfile_flag: " + md5_hex(written.data(), written.size())),
            std::string::npos);
  run_for(60000, 100);
  EXPECT_EQ(reports(router).size(), 1u) << "once";
}

// Nothing up to 30000 ms of passes, then one report within 100 ms more, carrying the literal body
// checked below and log_parameter "un_upnp".
TEST_F(UpnpClient, TimedReportWithoutRouter) {
  make();
  run_for(30000, 10);
  EXPECT_TRUE(reports(router).empty()) << "not before 30000 ms";
  run_for(100, 10);
  const auto sent = reports(router);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "02-00-00-00-00-42: none upnp");
  EXPECT_NE(sent[0].head.find("\r\nlog_parameter: un_upnp\r\n"), std::string::npos);
  EXPECT_EQ(client->state("log_report_1"), "reported");
}

// An error report has no log_parameter header. Its body is the serialized description, the request
// and the raw 500 answer, cut at 102400 bytes. With a 200000-byte answer the cut always falls
// inside that answer.
TEST_F(UpnpClient, ErrorReportCutAtItsLimitAndNoTimedReportAfterIt) {
  const std::string huge = std::string(200000, 'z');
  router.script["GetExternalIPAddress"] = {reply(500, huge)};
  make_geted();
  run_for(100);
  const auto sent = reports(router);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].head.find("log_parameter"), std::string::npos);
  ASSERT_EQ(sent[0].body.size(), 102400u);
  xml_document d;
  const std::string& desc = router_description();
  parse_xml(d, desc.data(), desc.size());
  std::vector<char> buffer(102400);
  const std::string written(buffer.data(), write_xml(102400, d, buffer.data()));
  const std::string request = router.of_kind("GetExternalIPAddress")[0]->text;
  const std::string expected = written + request + fakes::http_answer(500, huge);
  EXPECT_EQ(sent[0].body, expected.substr(0, 102400));
  EXPECT_EQ(client->state("log_report"), "reported");

  // Further failures bring no second error report, and after it no timed report is sent either.
  router.script["AddPortMapping"] = {reply(500, ""), reply(403, "")};
  client->add_mapping(20800, 1, &notices);
  run_for(40000, 10);
  EXPECT_EQ(reports(router).size(), 1u) << "one error report, and no timed report after it";
}

// With an empty report target nothing is posted. The 40 s run must print "report not sent" exactly
// once.
TEST_F(UpnpClient, WithoutReportTargetOneLine) {
  router.script["GetExternalIPAddress"] = {reply(500, "")};
  router.standing["GET"] = reply(200, router_description());
  client = std::make_unique<C_upnp>(kLocal, fakes::fake_network(&router, &ssdp, ""));
  pass();
  announce(ssdp_ok(kLocation));
  run_for(40000, 10);
  EXPECT_TRUE(reports(router).empty());
  int lines = 0;
  for (const std::string& p : printed) lines += p.find("report not sent") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace livepeer
