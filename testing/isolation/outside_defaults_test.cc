// The built-in addresses of outside servers. A run without settings must reach no machine: every
// host that a built-in address names is under the reserved ".invalid" domain, which no resolver
// answers, or a literal on this machine's loopback (127.0.0.0/8).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "conf_file_process.h"
#include "base/outside_hosts.h"
#include "scoped_env.h"
#include "peers/upnp_gateway.h"
#include "service/auto_update.h"
#include "service/log_report.h"
#include "settings.h"

namespace {

// The hosts that a text names: the host of every "scheme://" address in it and every dotted quad
// in it, and the text itself up to a port when it holds no scheme (a bare host name). A
// configuration file's "ver" attribute is the one dotted quad that is no address.
std::vector<std::string> hosts_named(std::string text) {
  text = std::regex_replace(text, std::regex("ver=\"[^\"]*\""), "");
  std::vector<std::string> hosts;
  static const std::regex url("[A-Za-z][A-Za-z0-9+.-]*://([^/:?#\"<>[:space:]]*)");
  for (std::sregex_iterator i(text.begin(), text.end(), url), end; i != end; ++i)
    hosts.push_back((*i)[1]);
  static const std::regex quad("(^|[^0-9.])([0-9]+(\\.[0-9]+){3})(?=$|[^0-9.])");
  for (std::sregex_iterator i(text.begin(), text.end(), quad), end; i != end; ++i)
    hosts.push_back((*i)[2]);
  if (text.find("://") == std::string::npos && hosts.empty() && !text.empty())
    hosts.push_back(text.substr(0, text.find(':')));
  return hosts;
}

bool reaches_nothing(std::string host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return ntohl(a.s_addr) >> 24 == 127;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string domain = ".invalid";
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
}

struct named_text {
  const char* what;
  std::string text;
};

// What each deliverable uses when nothing is configured. An empty text is no default at all.
TEST(OutsideDefaults, EveryBuiltInAddressReachesNothing) {
  ScopedEnv index("ORVO_CORE_INDEX_SERVER", nullptr);
  ScopedEnv name("ORVO_CORE_NAME_SERVER", nullptr);
  ScopedEnv stats("ORVO_CORE_STATS_HOST", nullptr);
  ScopedEnv probe("ORVO_LIVE_UPNP_PROBE", nullptr);
  ScopedEnv report("ORVO_LIVE_UPNP_REPORT_HOST", nullptr);
  ScopedEnv update("ORVO_LIVE_UPDATE_HOST", nullptr);
  ScopedEnv crash("ORVO_LIVE_CRASH_HOST", nullptr);
  const outside_hosts engine = outside_hosts::from_environment();
  const livepeer::upnp_settings upnp = livepeer::upnp_settings::from_environment();
  const livepeer::C_crash_log_report crash_reports;
  const named_text defaults[] = {
      {"engine: index server", engine.index_server},
      {"engine: name server", engine.name_server},
      {"engine: statistics host", engine.stats_host},
      {"live service: update page", livepeer::update_page_address()},
      {"live service: UPnP probe host", upnp.probe},
      {"live service: UPnP report host", upnp.report_host},
      {"live service: crash host", crash_reports.host_text()},
      {"bridge: OrvoConfig.xml", Conf::kOrvoConfigDefault},
      {"bridge: OrvoSWFC.xml", Conf::kOrvoSwfcDefault},
      {"bridge: loader_config.xml", Conf::kLoaderConfigDefault},
      {"bridge: help page", CLIENT::HelperBookUrl()},
      {"bridge: feedback page", CLIENT::UserResultUrl()},
      {"bridge: web site", CLIENT::WebSiteUrl()},
  };
  for (const named_text& d : defaults) {
    const std::vector<std::string> hosts = hosts_named(d.text);
    EXPECT_TRUE(d.text.empty() || !hosts.empty()) << d.what << " names no host: " << d.text;
    for (const std::string& host : hosts) EXPECT_TRUE(reaches_nothing(host)) << d.what << ": " << host;
  }
}

// The rule above catches what it is there for.
TEST(OutsideDefaults, TheRuleTellsAddressesThatReachAMachine) {
  const named_text reaching[] = {
      {"outside literal in an address", "http://192.0.2.1/ns?f="},
      {"literal with a port", "http://10.0.0.1:8080/list.xml"},
      {"literal in an element", "<root ver=\"3.0.0.3\"><ip>192.168.1.1</ip></root>"},
      {"bare literal", "8.8.8.8"},
      {"bare name", "stats.orvo.example"},
      {"name that only holds .invalid", "http://index.invalid.example.com/GetTrackerList.aspx"},
      {"second address of a text", "<a>http://a.orvo.invalid/</a><b>https://b.orvo.example/</b>"},
  };
  for (const named_text& r : reaching) {
    const std::vector<std::string> hosts = hosts_named(r.text);
    EXPECT_TRUE(std::any_of(hosts.begin(), hosts.end(), [](const std::string& h) { return !reaches_nothing(h); }))
        << r.what;
  }
  const named_text harmless[] = {
      {"loopback", "<root ver=\"3.0.0.3\"><ip>127.0.0.1</ip></root>"},
      {"other loopback address", "http://127.0.0.9:8088/index.html"},
      {"reserved name, any case", "http://Index.Orvo.INVALID/GetRidByUrl.aspx"},
  };
  for (const named_text& h : harmless) {
    const std::vector<std::string> hosts = hosts_named(h.text);
    EXPECT_FALSE(hosts.empty()) << h.what;
    for (const std::string& host : hosts) EXPECT_TRUE(reaches_nothing(host)) << h.what << ": " << host;
  }
}

// Configured addresses replace the defaults; an empty setting keeps the default.
TEST(OutsideDefaults, ConfiguredAddressesAreTaken) {
  {
    ScopedEnv index("ORVO_CORE_INDEX_SERVER", "http://127.0.0.1:8080");
    ScopedEnv name("ORVO_CORE_NAME_SERVER", "http://127.0.0.1:8081/ns?f=");
    ScopedEnv stats("ORVO_CORE_STATS_HOST", "127.0.0.9");
    ScopedEnv probe("ORVO_LIVE_UPNP_PROBE", "127.0.0.2:8000");
    ScopedEnv report("ORVO_LIVE_UPNP_REPORT_HOST", "127.0.0.3");
    const outside_hosts configured = outside_hosts::from_environment();
    EXPECT_EQ(configured.index_server, "http://127.0.0.1:8080");
    EXPECT_EQ(configured.name_server, "http://127.0.0.1:8081/ns?f=");
    EXPECT_EQ(configured.stats_host, "127.0.0.9");
    const livepeer::upnp_settings upnp = livepeer::upnp_settings::from_environment();
    EXPECT_EQ(upnp.probe, "127.0.0.2:8000");
    EXPECT_EQ(upnp.report_host, "127.0.0.3");
  }
  ScopedEnv index("ORVO_CORE_INDEX_SERVER", "");
  ScopedEnv name("ORVO_CORE_NAME_SERVER", nullptr);
  ScopedEnv stats("ORVO_CORE_STATS_HOST", "");
  const outside_hosts unset = outside_hosts::from_environment();
  const outside_hosts defaults;
  EXPECT_EQ(unset.index_server, defaults.index_server);
  EXPECT_EQ(unset.name_server, defaults.name_server);
  EXPECT_EQ(unset.stats_host, defaults.stats_host);
}

}  // namespace
