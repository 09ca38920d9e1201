/*
 * Tests the UdpClient against a loopback UDP socket that plays the bridge. BridgeFixture binds a
 * kernel-chosen port and runs a receive thread that records every datagram and remembers the last
 * sender's address. Unless it is built silent, it answers each registration with ACT_RETURN. Sink
 * counts the client's callbacks, copies parsed records and can call Close from inside
 * OnSessionClose; tests block on its condition variable instead of sleeping. A test calls Init
 * with a record aimed at the fixture's port, then sends through the client or injects bridge
 * commands with SendToClient, and finally checks the recorded datagrams by header command and
 * protobuf body.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datagram.h"
#include "loader_server.pb.h"
#include "udp_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using ORVO::header;
using hostbridge_client::UdpClient;

// Module id put in every init record and, by default, in every header the fixture sends to the
// client.
constexpr uint64_t kVaId = 17102322508988783673ull;

// Lower-case hex with a space between bytes, e.g. "\x08\x01" gives "08 01", so a datagram can be
// compared byte for byte; empty input gives "".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The bridge's side: a UDP socket on loopback that records every datagram and, unless silent,
// answers registrations as the bridge does.
class BridgeFixture {
 public:
  // Port 0 lets the kernel pick a free loopback port, which getsockname reads back. The thread
  // starts last because Run reads fd_ and answer_.
  explicit BridgeFixture(bool answer = true) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Run checks stop_ after each 50 ms poll, so join returns within about one poll period. The
  // socket is closed only once the thread no longer uses it.
  ~BridgeFixture() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }

  // Waits (bounded) until at least n datagrams have arrived; returns all of them.
  std::vector<std::string> WaitFor(size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> lock(mu_);
    // On timeout the wait returns anyway, so the result may hold fewer than n datagrams and
    // callers check its size themselves.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
    return got_;
  }
  // Everything so far, after a short quiet period.
  std::vector<std::string> Settle(int ms = 300) {
    // A fixed sleep rather than a wait on a count, for checks that nothing more arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

  // Sends to the last sender seen, so it reaches the client only after the client has sent
  // something, as Init does when it registers. client_ is copied under the lock because Run
  // rewrites it.
  void SendToClient(const std::string& bytes) {
    sockaddr_in to;
    {
      std::lock_guard<std::mutex> lock(mu_);
      to = client_;
    }
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  sockaddr_in client() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_;
  }

 private:
  void Run() {
    // Larger than any IPv4 UDP payload (at most 65507 bytes), so no datagram is cut short.
    std::vector<char> buf(70000);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Timeouts and errors just go round again; the short timeout keeps stop_ checked.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string d(buf.data(), size_t(n));
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Every datagram updates client_, not only registrations.
        client_ = from;
        got_.push_back(d);
      }
      cv_.notify_all();
      SESSION::HeaderFields h = SESSION::ReadHeader(reinterpret_cast<const uint8_t*>(d.data()), d.size());
      // Only ORVO_STATS_OK with ACT_SET is answered, echoing its id and command with ACT_RETURN. A
      // silent fixture records the registration and stays quiet, so Init fails after its tries.
      if (answer_ && h.cmd == header::ORVO_STATS_OK && h.act == header::ACT_SET) {
        std::string r = SESSION::WriteHeader(h.id, h.cmd, header::ACT_RETURN);
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  bool answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  // All zero until the first datagram arrives.
  sockaddr_in client_{};
};

header::Command CmdOf(const std::string& d) {
  return SESSION::ReadHeader(reinterpret_cast<const uint8_t*>(d.data()), d.size()).cmd;
}

// Body is the protobuf message that the header's command carries after the header.
template <typename Body>
Body BodyOf(const std::string& d) {
  Body b;
  SESSION::ParseBody(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &b);
  return b;
}

// Counts datagrams by header command, e.g. three ORVO_STATS_OK and no ORVO_BYE when the bridge is
// silent.
size_t CountCmd(const std::vector<std::string>& v, header::Command c) {
  size_t n = 0;
  for (auto& d : v) n += CmdOf(d) == c;
  return n;
}

// Records the callbacks; optionally closes the session from inside OnSessionClose.
class Sink : public ORVO_CLIENT::SessionEvent {
 public:
  // The counters are atomics changed outside mu, so the notify is made under mu. Otherwise a
  // waiter could test its predicate, miss the update and sleep through the wakeup.
  void OnSessionClose() override {
    ++closes;
    if (client) client->Close();
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  void OnShowHide() override {
    ++show_hides;
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  // Keeps a copy, not the pointer, so the test can inspect the record after the callback returns.
  void OnParsedXml(const ORVO_CLIENT::ParsedXmlRecord* r) override {
    std::lock_guard<std::mutex> lock(mu);
    xml.push_back(*r);
    cv.notify_all();
  }
  // Gives pred's final value: false if it still fails after ms milliseconds. pred runs under mu,
  // so it may read xml directly.
  template <typename Pred>
  bool WaitUntil(Pred pred, int ms = 3000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }

  // When set, OnSessionClose calls Close on it from the library's callback thread.
  UdpClient* client = nullptr;
  std::atomic<int> closes{0};
  std::atomic<int> show_hides{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ORVO_CLIENT::ParsedXmlRecord> xml;
};

// The init record shared by the tests: loopback service address, the given port, kVaId and a fixed
// process id. Tests change single fields of it.
SessionInitRecord RecordFor(Sink* sink, uint16_t port) {
  SessionInitRecord r{};
  r.event_sink = sink;
  r.service_ip = "127.0.0.1";
  r.service_port = port;
  r.module_id = kVaId;
  r.process_id = 1234;
  return r;
}

// A header-only datagram as the bridge sends one; commands that have a body get a serialized
// message appended.
std::string ToClient(header::Command cmd, uint64_t id = kVaId, header::Action act = header::ACT_SET) {
  return SESSION::WriteHeader(static_cast<int64_t>(id), cmd, act);
}

TEST(HostbridgeClient, InitRegistersWithTheExactHeaderAndDestroySaysByeOnce) {
  BridgeFixture bridge;
  Sink sink;
  auto* client = new UdpClient;
  SessionInitRecord r = RecordFor(&sink, bridge.port());
  ASSERT_TRUE(client->Init(&r));
  auto got = bridge.WaitFor(1);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(Hex(got[0]), "08 b9 b8 c6 f3 db f6 e9 ab ed 01 10 02 18 01");
  // A second Init on the same object is refused.
  EXPECT_FALSE(client->Init(&r));
  client->Destroy();
  delete client;
  got = bridge.Settle();
  // Exactly two datagrams: the refused second Init sends nothing, and Destroy sends the bye once.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Hex(got[1]), "08 b9 b8 c6 f3 db f6 e9 ab ed 01 10 03 18 01");
}

TEST(HostbridgeClient, SilentBridgeFailsInitAfterThreeTriesAndLeavesNoSession) {
  BridgeFixture bridge(/*answer=*/false);
  Sink sink;
  UdpClient client;
  SessionInitRecord r = RecordFor(&sink, bridge.port());
  auto start = Clock::now();
  EXPECT_FALSE(client.Init(&r));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // bounded, not a speed check
  BalloonHintRecord tip{"t", "c"};
  EXPECT_FALSE(client.SendBalloonHint(&tip));
  client.Close();
  auto got = bridge.Settle();
  // Only the three registrations arrive; with no session, neither the hint nor Close sends
  // anything.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(CountCmd(got, header::ORVO_STATS_OK), 3u);
  EXPECT_EQ(CountCmd(got, header::ORVO_BYE), 0u);
}

TEST(HostbridgeClient, BadServiceAddressFails) {
  Sink sink;
  // Each of these makes Init fail: empty, a host name, an address with a port, and an IPv6
  // literal.
  for (const char* ip : {"", "localhost", "127.0.0.1:80", "::1"}) {
    UdpClient client;
    SessionInitRecord r = RecordFor(&sink, 7788);
    r.service_ip = ip;
    EXPECT_FALSE(client.Init(&r)) << ip;
  }
  UdpClient client;
  EXPECT_FALSE(client.Init(nullptr));
}

TEST(HostbridgeClient, SendsCarryEveryFieldUnderItsOwnName) {
  BridgeFixture bridge;
  Sink sink;
  UdpClient client;
  SessionInitRecord r = RecordFor(&sink, bridge.port());
  ASSERT_TRUE(client.Init(&r));

  VaStatusRecord s{};
  s.http_download_speed = 1.25f;
  s.p2p_download_speed = 2.5f;
  s.p2p_upload_speed = 3.75f;
  s.http_accelerator_count = 4;
  s.p2p_download_count = 5;
  s.p2p_upload_count = 6;
  s.p2p_backup_count = 7;
  // Values above 32 bits, so a field cut to 32 bits or swapped with a neighbour would show.
  s.total_filelength = 0x100000008ull;
  s.total_downloaded = 0x200000009ull;
  s.total_not_download_filelength = 0x30000000Aull;
  ASSERT_TRUE(client.SendVaStatus(&s));

  // "奥沃网提示您" / "开始加速了！" in GBK.
  const std::string title = "\xb0\xc2\xce\xd6\xcd\xf8\xcc\xe1\xca\xbe\xc4\xfa";
  const std::string content = "\xbf\xaa\xca\xbc\xbc\xd3\xcb\xd9\xc1\xcb\xa3\xa1";
  BalloonHintRecord tip{title, content};
  ASSERT_TRUE(client.SendBalloonHint(&tip));

  AutoUpdateStatusRecord offer{true, "2.0.1", "\xd0\xc2", "/tmp/setup.exe"};
  ASSERT_TRUE(client.SendAutoUpdateStatus(&offer));
  ASSERT_TRUE(client.SendPopupWindow("http://127.0.0.1/x"));

  // The registration plus four sends, in the order they were made.
  auto got = bridge.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  // Every send after the registration carries kVaId and ACT_SET.
  for (size_t i = 1; i < got.size(); ++i) {
    auto h = SESSION::ReadHeader(reinterpret_cast<const uint8_t*>(got[i].data()), got[i].size());
    EXPECT_EQ(h.id, static_cast<int64_t>(kVaId));
    EXPECT_EQ(h.act, header::ACT_SET);
  }
  ASSERT_EQ(CmdOf(got[1]), header::ORVO_VA_STATUS);
  auto v = BodyOf<ORVO::ORVO_VA_STATUS>(got[1]);
  EXPECT_EQ(v.http_download_speed(), 1.25f);
  EXPECT_EQ(v.http_accelerator_count(), 4u);
  EXPECT_EQ(v.p2p_download_speed(), 2.5f);
  EXPECT_EQ(v.p2p_upload_speed(), 3.75f);
  EXPECT_EQ(v.p2p_download_count(), 5u);
  EXPECT_EQ(v.p2p_upload_count(), 6u);
  EXPECT_EQ(v.p2p_backup_count(), 7u);
  EXPECT_EQ(v.total_filelength(), 0x100000008ull);
  EXPECT_EQ(v.total_downloaded(), 0x200000009ull);
  EXPECT_EQ(v.total_not_download_filelength(), 0x30000000Aull);

  ASSERT_EQ(CmdOf(got[2]), header::ORVO_BALLOONHINT);
  auto b = BodyOf<ORVO::ORVO_BALLOONHINT>(got[2]);
  EXPECT_EQ(b.title(), title);
  EXPECT_EQ(b.content(), content);

  ASSERT_EQ(CmdOf(got[3]), header::ORVO_AUTOUPDATE_STATUS);
  auto u = BodyOf<ORVO::ORVO_AUTO_UPDATE_STATUS>(got[3]);
  EXPECT_TRUE(u.mandatory());
  EXPECT_EQ(u.version(), "2.0.1");
  EXPECT_EQ(u.description(), "\xd0\xc2");
  EXPECT_EQ(u.exe(), "/tmp/setup.exe");

  ASSERT_EQ(CmdOf(got[4]), header::ORVO_POPUP_WINDOW);
  EXPECT_EQ(BodyOf<ORVO::ORVO_POPUP_WINDOW>(got[4]).url(), "http://127.0.0.1/x");

  // Over 1024 bytes: a logged drop.
  BalloonHintRecord big{std::string(600, 'a'), std::string(600, 'b')};
  EXPECT_FALSE(client.SendBalloonHint(&big));
  // Still five: the dropped hint put nothing on the wire.
  EXPECT_EQ(bridge.Settle(200).size(), 5u);
}

TEST(HostbridgeClient, BridgeCommandsReachTheirCallbacksAndQuitOnlyOnce) {
  BridgeFixture bridge;
  Sink sink;
  auto* client = new UdpClient;
  // Set before Init, so a QUIT makes the callback call Close from the library's thread.
  sink.client = client;
  SessionInitRecord r = RecordFor(&sink, bridge.port());
  ASSERT_TRUE(client->Init(&r));

  bridge.SendToClient(ToClient(header::ORVO_TV_HIDEORSHOW));
  ASSERT_TRUE(sink.WaitUntil([&] { return sink.show_hides.load() == 1; }));

  // A relayed parameter: the sender's datagram, our id in its header.
  ORVO::ORVO_PARSED_XML x;
  x.set_param_type(1);
  x.set_file_path("video-42");
  bridge.SendToClient(ToClient(header::ORVO_PARAM_PARSE_XML) + x.SerializeAsString());
  ASSERT_TRUE(sink.WaitUntil([&] { return sink.xml.size() == 1; }));
  EXPECT_EQ(sink.xml[0].param_type, 1);
  EXPECT_EQ(sink.xml[0].file_path, "video-42");

  // Close runs inside OnSessionClose, on the library's thread; the second QUIT finds it closed.
  bridge.SendToClient(ToClient(header::ORVO_QUIT));
  ASSERT_TRUE(sink.WaitUntil([&] { return sink.closes.load() == 1; }));
  // A repeated QUIT and a show/hide after the close must reach no callback and send no second bye.
  bridge.SendToClient(ToClient(header::ORVO_QUIT));
  bridge.SendToClient(ToClient(header::ORVO_TV_HIDEORSHOW));
  auto got = bridge.Settle();
  EXPECT_EQ(sink.closes.load(), 1);
  EXPECT_EQ(sink.show_hides.load(), 1);
  EXPECT_EQ(CountCmd(got, header::ORVO_BYE), 1u);
  // The bye is last: nothing is sent after the close.
  EXPECT_EQ(CmdOf(got.back()), header::ORVO_BYE);

  // destroy on another thread joins the library's thread.
  std::thread([client] {
    client->Destroy();
    delete client;
  }).join();
  // Destroy after a Close sends no second bye.
  EXPECT_EQ(CountCmd(bridge.Settle(100), header::ORVO_BYE), 1u);
}

// The caller destroys the object from inside its own callback: no self-join, no leak, no use
// after free.
TEST(HostbridgeClient, DestroyInsideOnSessionClose) {
  BridgeFixture bridge;
  // client is nulled before the base callback runs, so Sink::OnSessionClose does not call Close on
  // the deleted object.
  struct Destroyer : Sink {
    void OnSessionClose() override {
      client->Destroy();
      delete client;
      client = nullptr;
      Sink::OnSessionClose();
    }
  } sink;
  sink.client = new UdpClient;
  SessionInitRecord r = RecordFor(&sink, bridge.port());
  ASSERT_TRUE(sink.client->Init(&r));
  bridge.SendToClient(ToClient(header::ORVO_QUIT));
  ASSERT_TRUE(sink.WaitUntil([&] { return sink.closes.load() == 1; }));
  EXPECT_EQ(CountCmd(bridge.Settle(), header::ORVO_BYE), 1u);
}

TEST(HostbridgeClient, CloseIsIdempotentAndSilencesSends) {
  BridgeFixture bridge;
  Sink sink;
  UdpClient client;
  SessionInitRecord r = RecordFor(&sink, bridge.port());
  ASSERT_TRUE(client.Init(&r));
  client.Close();
  // The second Close must have no further effect.
  client.Close();
  VaStatusRecord s{};
  BalloonHintRecord tip{"a", "b"};
  AutoUpdateStatusRecord offer{false, "", "", ""};
  EXPECT_FALSE(client.SendVaStatus(&s));
  EXPECT_FALSE(client.SendBalloonHint(&tip));
  EXPECT_FALSE(client.SendAutoUpdateStatus(&offer));
  EXPECT_FALSE(client.SendPopupWindow("u"));
  // A QUIT after Close reaches no callback, which the closes check below relies on.
  bridge.SendToClient(ToClient(header::ORVO_QUIT));
  client.Destroy();
  auto got = bridge.Settle();
  // Registration and one bye: the refused sends put nothing on the wire.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(CmdOf(got[1]), header::ORVO_BYE);
  EXPECT_EQ(sink.closes.load(), 0);
}

TEST(HostbridgeClient, NothingFollowsTheByeUnderConcurrentSends) {
  // Close is staggered by 200 microseconds per round (0 to 800) so that it lands at different
  // points of the send bursts.
  for (int round = 0; round < 5; ++round) {
    BridgeFixture bridge;
    Sink sink;
    UdpClient client;
    SessionInitRecord r = RecordFor(&sink, bridge.port());
    ASSERT_TRUE(client.Init(&r));
    std::atomic<bool> go{false};
    // Both senders and the closer spin on go, so they start together.
    auto sender = [&] {
      while (!go) std::this_thread::yield();
      VaStatusRecord s{};
      // Few enough that the fixture's receive buffer never overflows and loses the BYE.
      for (int i = 0; i < 100; ++i) {
        s.p2p_download_count = i;
        client.SendVaStatus(&s);
      }
    };
    std::thread a(sender), b(sender);
    std::thread closer([&] {
      while (!go) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      client.Close();
    });
    go = true;
    a.join();
    b.join();
    closer.join();
    auto got = bridge.Settle();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(CountCmd(got, header::ORVO_BYE), 1u);
    // Even when sends race Close, the bye must be the final datagram.
    EXPECT_EQ(CmdOf(got.back()), header::ORVO_BYE) << "round " << round;
  }
}

// Base-128 varint, low seven bits first, high bit set on every byte but the last. For example, 300
// gives 0xac 0x02 and 0 gives one zero byte.
std::string Varint(uint64_t v) {
  std::string s;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    s += char(v ? b | 0x80 : b);
  } while (v);
  return s;
}

TEST(HostbridgeClient, BadInputIsDroppedAndOnlyTheLastQuitArrives) {
  BridgeFixture bridge;
  Sink sink;
  UdpClient client;
  sink.client = &client;
  SessionInitRecord r = RecordFor(&sink, bridge.port());
  ASSERT_TRUE(client.Init(&r));
  // Waits for the registration so that client() and SendToClient have the client's address.
  bridge.WaitFor(1);

  const std::string quit = ToClient(header::ORVO_QUIT);
  const std::string xml_head = ToClient(header::ORVO_PARAM_PARSE_XML);
  // Each case must be dropped: none may close the session, toggle show/hide or deliver a record.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"one byte", "\x08"},
      {"truncated varint", std::string("\x08\xb9\xb8\xc6", 4)},
      {"cmd 11", "\x08" + Varint(kVaId) + "\x10\x0b\x18\x01"},
      {"ACT_RETURN with QUIT", ToClient(header::ORVO_QUIT, kVaId, header::ACT_RETURN)},
      {"QUIT for another id", ToClient(header::ORVO_QUIT, kVaId + 1)},
      {"1500 bytes", quit + std::string(1500 - quit.size(), '\0')},
      {"64 KiB", quit + std::string(65000 - quit.size(), '\0')},
      {"PARSE_XML with a malformed body", xml_head + "\x12\x7f" + "abc"},
  };
  for (auto& c : cases) bridge.SendToClient(c.second);

  // A QUIT from another local port never reaches the connected socket.
  int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = bridge.client();
  ::sendto(other, quit.data(), quit.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(other);

  // A long but valid path arrives whole.
  ORVO::ORVO_PARSED_XML x;
  x.set_param_type(2);
  x.set_file_path(std::string(1000, 'p'));
  bridge.SendToClient(xml_head + x.SerializeAsString());
  bridge.SendToClient(quit);
  ASSERT_TRUE(sink.WaitUntil([&] { return sink.closes.load() == 1; }));
  // The extra wait gives any late callback from the bad cases time to show before the counts are
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink.closes.load(), 1);
  EXPECT_EQ(sink.show_hides.load(), 0);
  // The callback writes xml under mu, so it is read under mu too.
  std::lock_guard<std::mutex> lock(sink.mu);
  ASSERT_EQ(sink.xml.size(), 1u);
  EXPECT_EQ(sink.xml[0].param_type, 2);
  EXPECT_EQ(sink.xml[0].file_path, std::string(1000, 'p'));
}

// After the bridge has gone, ICMP errors on the connected socket are consumed, not spun on, and
// a later Close still returns.
TEST(HostbridgeClient, BridgeGoneDoesNotStopTheClient) {
  Sink sink;
  UdpClient client;
  {
    BridgeFixture bridge;
    SessionInitRecord r = RecordFor(&sink, bridge.port());
    ASSERT_TRUE(client.Init(&r));
  }
  VaStatusRecord s{};
  for (int i = 0; i < 5; ++i) {
    client.SendVaStatus(&s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  client.Destroy();
  // Neither the lost bridge nor Destroy calls OnSessionClose.
  EXPECT_EQ(sink.closes.load(), 0);
}

}  // namespace
