/*
 * Table-driven tests of the network and module helpers: dotted-quad parsing, upper-case hex,
 * number parsing, URL hosts, host:port and ip:port parsing, loopback socket helpers, MAC choice
 * from an injected adapter list, peer_id ordering and wire form, and version records read from
 * files. Tests that replace a global source (log sink, adapter source) reset it to nullptr before
 * ending, so later tests get the normal behaviour. Each case prints its input on failure.
 */
#include "net/net_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "peers/peer_id.h"
#include "platform/adapters.h"
#include "platform/library.h"
#include "platform/log.h"

namespace livepeer {
namespace {

// The cases pin the rules: exactly four parts, each 0 to 255, no leading zero unless the part is
// just 0, and no spaces or signs.
TEST(TextHelpers, DottedQuad) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"255.255.255.255", true, 0xFFFFFFFF}, {"0.0.0.0", true, 0},
      {"10.0.0.1", true, 0x0A000001},        {"192.168.100.9", true, 0xC0A86409},
      {"10.0.0.01", false, 0},               {"1.2.3", false, 0},
      {"1.2.3.4.", false, 0},                {"1.2.3.4.5", false, 0},
      {"256.1.1.1", false, 0},               {"1..2.3", false, 0},
      {"1.2.3.4 ", false, 0},                {" 1.2.3.4", false, 0},
      {"1.2.3.1000", false, 0},              {"00.1.2.3", false, 0},
      {"1.2.3.a", false, 0},                 {"", false, 0},
      {"-1.2.3.4", false, 0},                {"1.2.3.0255", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dotted_quad(c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(dotted_quad_value(c.text), c.value) << c.text;
    }
  }
  // A NUL after a valid address is rejected, so the whole string length counts.
  EXPECT_FALSE(is_dotted_quad(std::string("1.2.3.4\0", 8)));
  EXPECT_EQ(dotted_quad_text(0xC0A86409), "192.168.100.9");
}

// Digits fit when out_size/2 ≥ bytes, and a NUL follows only if room is left. For example, 7 gives
// 3 bytes and a NUL, 8 gives 4 bytes and no NUL, and 0 writes nothing.
TEST(TextHelpers, HexUpper) {
  const uint8_t data[] = {0x00, 0xAB, 0xFF, 0x1c};
  struct Case {
    uint32_t count;
    uint32_t out_size;
    uint32_t converted;
    const char* text;
    bool nul;
  };
  const Case cases[] = {
      {4, 64, 4, "00ABFF1C", true}, {4, 9, 4, "00ABFF1C", true}, {4, 8, 4, "00ABFF1C", false},
      {4, 7, 3, "00ABFF", true},    {2, 64, 2, "00AB", true},    {4, 1, 0, "", true},
      {4, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    char out[64];
    // The '#' fill shows which bytes the call left untouched.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(to_hex_upper(c.count, out, data, c.out_size), c.converted) << c.out_size;
    size_t n = std::strlen(c.text);
    EXPECT_EQ(std::string(out, n), c.text) << c.out_size;
    EXPECT_EQ(out[n], c.nul ? '\0' : '#') << c.out_size;
  }
}

TEST(TextHelpers, Numbers) {
  // parse_u64 takes digits only from the first character: no sign or space, stopping at the first
  // non-digit and reaching the full 64-bit maximum.
  EXPECT_EQ(parse_u64(""), 0u);
  EXPECT_EQ(parse_u64("123abc"), 123u);
  EXPECT_EQ(parse_u64("-1"), 0u);
  EXPECT_EQ(parse_u64(" 1"), 0u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);

  struct Case {
    const char* text;
    int32_t value;
  };
  // parse_i32_saturating skips leading whitespace and takes a sign only when digits follow it
  // directly. Values past the 32-bit limits clamp to them.
  const Case cases[] = {
      {"12abc", 12},         {"abc", 0},           {" -7", -7},
      {"\t\n+5", 5},         {"", 0},              {"- 5", 0},
      {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN}, {"-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_i32_saturating(c.text), c.value) << c.text;
}

TEST(AddressHelpers, HostOfUrl) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
  };
  // The host starts after the first "://" if there is one and ends at the next '/', keeping any
  // port. An empty host fails, and so does a host of 1024 characters or more.
  const Case cases[] = {
      {"http://a.b:81/x/y", true, "a.b:81"}, {"a.b/x", true, "a.b"},
      {"a.b", true, "a.b"},                  {"http://a.b", true, "a.b"},
      {"xyz http://h/p", true, "h"},         {"http:///x", false, ""},
      {"/x", false, ""},                     {"", false, ""},
      {std::string(1023, 'h'), true, std::string(1023, 'h')},
      {std::string(1024, 'h'), false, ""},
  };
  for (const Case& c : cases) {
    // "unchanged" shows that a failing call leaves the output alone.
    std::string host = "unchanged";
    EXPECT_EQ(host_of_url(c.url, host), c.ok) << c.url;
    EXPECT_EQ(host, c.ok ? c.host : "unchanged") << c.url;
  }
}

TEST(AddressHelpers, ParseHostPort) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t ip;
    uint16_t port;
  };
  // An http URL without a port gets 80, names such as localhost are resolved, and ports above
  // 65535 or below zero fail.
  const Case cases[] = {
      {"1.2.3.4:8080", true, 0x01020304, 8080},
      {"http://10.0.0.1/bc_core_update.htm?", true, 0x0A000001, 80},
      {"http://10.0.0.1:0/x", true, 0x0A000001, 0},
      {"127.0.0.1:65535", true, 0x7F000001, 65535},
      {"127.0.0.1:65536", false, 0, 0},
      {"127.0.0.1:-1", false, 0, 0},
      {"127.0.0.1:abc", true, 0x7F000001, 0},  // atoi
      {"localhost:81", true, 0x7F000001, 81},
      {"", false, 0, 0},
      {":80", false, 0, 0},
      {"http://:80/x", false, 0, 0},
      // Never cut into another name.
      {std::string(252, 'a') + ".1.2.3.4", false, 0, 0},
      {std::string("127.0.0.1\0evil", 14), false, 0, 0},
  };
  for (const Case& c : cases) {
    // The sentinels prove that failing calls write neither output.
    uint32_t ip = 0xDEADBEEF;
    uint16_t port = 7;
    ASSERT_EQ(parse_host_port(c.text, ip, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_EQ(ip, 0xDEADBEEFu) << c.text;
      EXPECT_EQ(port, 7) << c.text;
    }
  }
  // resolve_host_port writes "ip:port", taking port 80 when none is given.
  std::string out;
  ASSERT_TRUE(resolve_host_port("http://127.0.0.1:32768/x", out));
  EXPECT_EQ(out, "127.0.0.1:32768");
  ASSERT_TRUE(resolve_host_port("10.1.2.3", out));
  EXPECT_EQ(out, "10.1.2.3:80");
  EXPECT_FALSE(resolve_host_port("", out));
}

TEST(AddressHelpers, ParseIpPort) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t ip;
    uint16_t port;
  };
  // Unlike parse_host_port, names are not resolved, and text without a colon takes the given
  // default of 9000.
  const Case cases[] = {
      {"1.2.3.4", true, 0x01020304, 9000},      {"1.2.3.4:5", true, 0x01020304, 5},
      {"localhost:5", false, 0, 0},             {"1.2.3:5", false, 0, 0},
      {"1.2.3.4:70000", false, 0, 0},           {"", false, 0, 0},
      {"1.2.3.4:" + std::string(118, '0') + "7", true, 0x01020304, 7},  // 127 characters
      {"1.2.3.4:" + std::string(119, '0') + "7", false, 0, 0},          // 128 characters
  };
  for (const Case& c : cases) {
    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_EQ(parse_ip_port(c.text, 9000, ip, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// A loopback listener on an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // Binding port 0 lets the kernel choose, and getsockname then reads the chosen port back.
  // Without listen() the port is bound but refuses connects.
  explicit Listener(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(SocketHelpers, ConnectLocalAddressKeepalive) {
  Listener listener(true);
  int s = connect_blocking(INADDR_LOOPBACK, listener.port);
  ASSERT_GE(s, 0);
  uint32_t ip = 0;
  uint16_t port = 0;
  ASSERT_TRUE(local_address(s, ip, port));
  EXPECT_EQ(ip, INADDR_LOOPBACK);
  EXPECT_NE(port, 0);

  // The option values read back show set_keepalive turns keepalive on with a 3-second idle time
  // and a 3-second interval.
  ASSERT_TRUE(set_keepalive(s));
  int on = 0, idle = 0, interval = 0;
  // All three options are ints, so one length serves every call.
  socklen_t len = sizeof on;
  getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 3);
  EXPECT_EQ(interval, 3);
  ::close(s);

  // Bound but not listening: the connect is refused.
  Listener closed(false);
  EXPECT_EQ(connect_blocking(INADDR_LOOPBACK, closed.port), -1);
  EXPECT_FALSE(local_address(-1, ip, port));
}

TEST(SocketHelpers, KeepaliveFailureIsPrinted) {
  std::string printed;
  // Only the Stdout channel is collected, and the sink is reset right after the call.
  platform::set_log_sink([&](platform::LogChannel ch, std::string_view text) {
    if (ch == platform::LogChannel::Stdout) printed += text;
  });
  EXPECT_FALSE(set_keepalive(-1));
  platform::set_log_sink(nullptr);
  EXPECT_EQ(printed, "WSAIoctl Error 9");  // EBADF
}

platform::Adapter adapter(const char* name, int type, uint8_t last, std::vector<uint32_t> ips,
                          uint32_t mac_len = 6) {
  platform::Adapter a;
  a.name = name;
  a.type = type;
  // Byte i of the MAC is 0x10*(i+1) + last: with last = 2 that is 12 22 32 42 52 62. mac_of builds
  // the same pattern with zeros up to 8 bytes.
  for (uint32_t i = 0; i < mac_len; ++i) a.mac[i] = uint8_t(0x10 * (i + 1) + last);
  a.mac_len = mac_len;
  a.ipv4 = std::move(ips);
  return a;
}

std::array<uint8_t, 8> mac_of(uint8_t last, uint32_t len = 6) {
  std::array<uint8_t, 8> m{};
  for (uint32_t i = 0; i < len; ++i) m[i] = uint8_t(0x10 * (i + 1) + last);
  return m;
}

// adapter_mac and network_adapter choose alike but for 127.0.0.0/8, where the network adapter is
// the first Ethernet one.
TEST(AdapterMac, ChoiceTable) {
  using platform::kAdapterTypeEthernet;
  using platform::kAdapterTypeOther;
  const std::vector<platform::Adapter> usual = {
      adapter("lo", kAdapterTypeOther, 0, {0x7F000001}),
      adapter("wg0", kAdapterTypeOther, 1, {0x0A0A0A01}),
      adapter("eth0", kAdapterTypeEthernet, 2, {}),  // no IPv4 address: still Ethernet
      adapter("eth1", kAdapterTypeEthernet, 3, {0xC0A80105, 0xC0A80106}),
  };
  struct Case {
    const char* label;
    std::vector<platform::Adapter> adapters;
    uint32_t ip;
    std::array<uint8_t, 8> expected;
    const char* network;  // network_adapter's choice, "" for none
  };
  // An address held by an adapter picks it whatever its type, and the first holder wins. Address 0
  // picks the first Ethernet adapter even without IPv4. For loopback, network_adapter picks the
  // first Ethernet adapter, while adapter_mac uses only an exact holder.
  const std::vector<Case> cases = {
      {"address 0: first Ethernet", usual, 0, mac_of(2), "eth0"},
      {"second address of an adapter", usual, 0xC0A80106, mac_of(3), "eth1"},
      {"non-Ethernet adapter by address", usual, 0x0A0A0A01, mac_of(1), "wg0"},
      {"loopback address", usual, 0x7F000001, mac_of(0), "eth0"},
      {"another loopback address", usual, 0x7F000002, {}, "eth0"},
      {"unknown address", usual, 0x01020304, {}, ""},
      {"no adapters", {}, 0, {}, ""},
      {"no Ethernet adapter", {usual[0], usual[1]}, 0, {}, ""},
      {"first of two holders", {usual[3], adapter("eth9", kAdapterTypeEthernet, 9, {0xC0A80105})},
       0xC0A80105, mac_of(3), "eth1"},
      {"8-byte address", {adapter("ib0", kAdapterTypeEthernet, 4, {1}, 8)}, 1, mac_of(4, 8), "ib0"},
  };
  for (const Case& c : cases) {
    // The source captures the case by reference, so it must be reset before `cases` goes away.
    platform::set_adapter_source([&] { return c.adapters; });
    EXPECT_EQ(adapter_mac(c.ip), c.expected) << c.label;
    platform::Adapter chosen;
    const bool found = network_adapter(c.ip, chosen);
    EXPECT_EQ(found ? chosen.name : "", c.network) << c.label;
  }
  platform::set_adapter_source(nullptr);
}

TEST(SocketHelpers, ReadableNowDoesNotWait) {
  int fds[2];
  // A datagram pair makes one send exactly one readable message, and readable_now must answer
  // without blocking.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  EXPECT_FALSE(readable_now(fds[0]));
  ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
  EXPECT_TRUE(readable_now(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(readable_now(-1));
}

TEST(PeerId, EqualityAndOrder) {
  auto id = [](uint32_t ip, uint16_t port, std::array<uint8_t, 6> mac) {
    peer_id p;
    p.ip = ip;
    p.port = port;
    std::memcpy(p.mac, mac.data(), 6);
    return p;
  };
  struct Case {
    const char* label;
    peer_id a, b;
  };  // a orders strictly before b
  // Order compares the ip as a number, then the port, then the MAC bytes unsigned from the first.
  const Case cases[] = {
      // memcmp of the little-endian wire form would put each of these the other way round
      {"ip by value", id(0x00000001, 0, {}), id(0x00000100, 0, {})},
      {"ip high byte", id(0x7F000001, 0, {}), id(0x80000000, 0, {})},
      {"port by value", id(5, 0x00FF, {}), id(5, 0x0100, {})},
      {"ip before port", id(1, 0xFFFF, {}), id(2, 0, {})},
      {"mac unsigned", id(5, 5, {0x7F}), id(5, 5, {0x80})},
      {"mac from the first byte", id(5, 5, {1, 0xFF}), id(5, 5, {2, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.a < c.b) << c.label;
    EXPECT_FALSE(c.b < c.a) << c.label;
    EXPECT_TRUE(c.a != c.b) << c.label;
    uint8_t wa[12], wb[12];
    c.a.encode(wa);
    c.b.encode(wb);
    EXPECT_EQ(peer_id::decode(wa), c.a) << c.label;
    EXPECT_EQ(peer_id::decode(wb), c.b) << c.label;
  }
  // The wire form disagrees with the order for the first case.
  uint8_t wa[12], wb[12];
  cases[0].a.encode(wa);
  cases[0].b.encode(wb);
  // 1 encodes as 01 00 00 00 and 0x100 as 00 01 00 00, so memcmp sees 1 > 0 while the order puts
  // the first before the second.
  EXPECT_GT(std::memcmp(wa, wb, 12), 0);

  peer_id x = id(0x01020304, 20800, {1, 2, 3, 4, 5, 6});
  peer_id y = x;
  EXPECT_TRUE(x == y);
  EXPECT_FALSE(x < y);
  y.mac[5] = 7;
  EXPECT_FALSE(x == y);
  uint8_t wire[12];
  x.encode(wire);
  // The ip is little-endian, the port 20800 = 0x5140 gives 0x40 0x51, and the six MAC bytes
  // follow.
  const uint8_t expected[12] = {4, 3, 2, 1, 0x40, 0x51, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(wire, expected, 12), 0);
}

TEST(ModuleHelpers, ModulePathOfOwnCode) {
  std::string path;
  // A function of this executable maps to the resolved path of /proc/self/exe. A stack address
  // lies in no module, so the lookup fails.
  ASSERT_TRUE(module_path_of(reinterpret_cast<const void*>(&adapter_mac), path));
  char exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  EXPECT_EQ(path, exe);
  int on_stack = 0;
  EXPECT_FALSE(module_path_of(&on_stack, path));
}

TEST(ModuleHelpers, ProductVersionFromFile) {
  char dir_template[] = "/tmp/livepeer_version_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  // The magic is put together at run time: a whole record in this program's own file would be
  // the first one found there.
  const std::string magic = std::string("ORVO") + "VREC\x01";
  const std::string nul(1, '\0');
  const std::string junk(3000, '\x90');
  // A record is the magic followed by NUL-ended key and value pairs, with one extra NUL at the
  // end. The 3000 junk bytes on each side show it is found inside the file.
  const std::string good = write("new_version.dll", junk + magic + "ProductVersion" + nul + "22" + nul +
                                                        "FileVersion" + nul + "22" + nul + nul + junk);
  const std::string no_product = write("other.dll", magic + "FileVersion" + nul + "22" + nul + nul);
  const std::string empty_value = write("empty.dll", magic + "ProductVersion" + nul + nul + nul);

  std::string version;
  ASSERT_TRUE(file_product_version(good, version));
  EXPECT_EQ(version, "22");
  EXPECT_FALSE(file_product_version(no_product, version));
  // A present but empty ProductVersion still counts as found, with an empty string as its value.
  ASSERT_TRUE(file_product_version(empty_value, version));
  EXPECT_EQ(version, "");
  EXPECT_FALSE(file_product_version(dir + "/missing.dll", version));
  for (const char* name : {"new_version.dll", "other.dll", "empty.dll"})
    std::remove((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

TEST(ModuleHelpers, ServiceLibraryCarriesVersion21) {
  // The library must already be built beside the test program, and its record must carry "21".
  const std::string lib = platform::program_folder() + "/liblivepeer.so";
  std::string version;
  ASSERT_TRUE(file_product_version(lib, version)) << lib << " (build the livepeer target)";
  EXPECT_EQ(version, "21");
}

}  // namespace
}  // namespace livepeer
