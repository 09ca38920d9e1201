/*
 * Exercises COrvoHttpServer over real loopback sockets. It covers the exact policy text, the
 * answers to assorted first pieces, and the log lines around Init and Term. It also covers a
 * second Init on a taken port, the cap on waiting connections, the silence limit, and a Term that
 * does not wait for silent clients. A last test covers the service module's switch parsing.
 */
#include "orvo_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostbridge/maker_hosts.h"
#include "platform/log.h"
#include "platform/service_module.h"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

struct Reply {
  std::string bytes;
  bool closed = false;  // the server closed (EOF or reset) within the time
};

// Reads until the server closes, at most `timeout_ms`.
Reply read_to_end(int s, int timeout_ms = 5000) {
  Reply r;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Recomputes the time left each round, so a poll that returns without data still ends at the
    // deadline.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return r;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[8192];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    // Both EOF and a reset end the read as closed.
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, size_t(n));
  }
}

// One probe: connects, sends `piece` (nothing when empty), reads the answer.
Reply probe(uint16_t port, const std::string& piece, bool half_close = false) {
  int s = connect_to(port);
  // A failed connect gives an empty Reply with closed false, which fails the callers' checks.
  if (s < 0) return {};
  if (!piece.empty()) send(s, piece.data(), piece.size(), MSG_NOSIGNAL);
  if (half_close) shutdown(s, SHUT_WR);
  Reply r = read_to_end(s);
  close(s);
  return r;
}

std::string web_host() {
  std::string site = ORVO_MAIN_SITE;
  return site.substr(site.find("//") + 2);
}

TEST(ProbeServer, PolicyLinesNameTheMakersHosts) {
  const std::string host = web_host();
  ASSERT_EQ(host.rfind("www.", 0), 0u) << host;
  const std::string want = "HTTP/1.1 200 OK\r\nconnection:close\r\ncontent-type:text/xml\r\n\r\n"
                           "<?xml version=\"1.0\"?>\r\n<cross-domain-policy>\r\n"
                           "    <allow-access-from domain=\"" + host + "\" />\r\n"
                           "<allow-access-from domain=\"*." + host.substr(4) + "\" />\r\n"
                           "<allow-access-from domain=\"*\" />\r\n</cross-domain-policy>";
  EXPECT_EQ(COrvoHttpServer::PolicyReply(), want);
}

TEST(ProbeServer, AnswersTheFirstPiece) {
  std::vector<std::string> log;
  std::mutex log_mutex;
  // The sink is called from the accept thread too, hence the mutex.
  platform::set_log_sink([&](platform::LogChannel, std::string_view text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log.emplace_back(text);
  });
  COrvoHttpServer server;
  ASSERT_EQ(server.Init(0), 1);
  ASSERT_NE(server.port(), 0);
  const std::string policy = COrvoHttpServer::PolicyReply();
  const struct {
    const char* what;
    std::string piece;
    bool half_close;
    std::string answer;
  } cases[] = {
      {"the policy file", "GET /crossdomain.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, policy},
      {"another page", "GET /index.html HTTP/1.1\r\n\r\n", false, "0"},
      {"the name in a header", "GET / HTTP/1.1\r\nX-Want: crossdomain.xml\r\n\r\n", false, policy},
      {"the name in a query", "GET /?f=crossdomain.xml HTTP/1.1\r\n\r\n", false, policy},
      {"an empty piece (the client closed)", "", true, "0"},
      {"a GBK lead byte takes the name's first letter", "GET /\x81" "crossdomain.xml", false, "0"},
      {"a NUL before the name", std::string("GET /\0/crossdomain.xml", 22), false, policy},
      {"a piece of 4096 bytes ending in the name", std::string(4081, 'a') + "crossdomain.xml", false, policy},
  };
  // In the GBK case, \x81 is a lead byte that pairs with the 'c'. The NUL case needs the explicit
  // length 22 to keep the NUL. In the last case, 4081 + 15 bytes fill exactly one 4096-byte read.
  for (const auto& c : cases) {
    Reply r = probe(server.port(), c.piece, c.half_close);
    EXPECT_TRUE(r.closed) << c.what;
    EXPECT_EQ(r.bytes, c.answer) << c.what;
  }
  // Only the first 4096 bytes count.
  Reply r = probe(server.port(), std::string(4096, 'a') + "crossdomain.xml");
  EXPECT_EQ(r.bytes.substr(0, 1), "0");
  EXPECT_EQ(server.Term(), 1);
  platform::set_log_sink(nullptr);
  std::lock_guard<std::mutex> lock(log_mutex);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "Init\r\n");
  // The accept thread may greet before Init says it succeeded.
  EXPECT_EQ(std::set<std::string>(log.begin() + 1, log.begin() + 3),
            (std::set<std::string>{"Init success!\r\n", "HttpThread start\r\n"}));
  EXPECT_EQ(log[3], "HttpThread 接到一个连接请求\r\n");
  // Term logs before joining and the thread logs its stop last, so these two lines end the log.
  EXPECT_EQ(log[log.size() - 2], "Term\r\n");
  EXPECT_EQ(log.back(), "HttpThread stopped\r\n");
}

TEST(ProbeServer, APortInUseFailsInit) {
  COrvoHttpServer first;
  ASSERT_EQ(first.Init(0), 1);
  COrvoHttpServer second;
  // The first server's listener holds the port, and on Linux SO_REUSEADDR does not let a second
  // listener bind it.
  EXPECT_EQ(second.Init(first.port()), 0);
  EXPECT_EQ(second.port(), 0);
  // Term on a server that never listened still answers 1.
  EXPECT_EQ(second.Term(), 1);
  EXPECT_EQ(probe(first.port(), "crossdomain.xml").bytes, COrvoHttpServer::PolicyReply());
}

TEST(ProbeServer, SilentClientsDelayNobody) {
  // A 60 s limit keeps expiry out of the way, so only the cap closes connections here.
  COrvoHttpServer server(60000);
  ASSERT_EQ(server.Init(0), 1);
  std::vector<int> silent;
  for (size_t i = 0; i < COrvoHttpServer::kMaxWaiting + 1; ++i) {
    int s = connect_to(server.port());
    ASSERT_GE(s, 0);
    silent.push_back(s);
  }
  // The 65th closed the oldest unanswered.
  Reply oldest = read_to_end(silent[0], 10000);
  EXPECT_TRUE(oldest.closed);
  EXPECT_EQ(oldest.bytes, "");
  // This probe's accept drops silent[1], leaving silent[2] to silent[64] plus the probe, which is
  // answered.
  EXPECT_EQ(probe(server.port(), "GET /crossdomain.xml").bytes, COrvoHttpServer::PolicyReply());
  // The newest still waits for its first piece, and gets its answer.
  send(silent.back(), "GET /crossdomain.xml", 20, MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(silent.back()).bytes, COrvoHttpServer::PolicyReply());
  for (int s : silent) close(s);
  EXPECT_EQ(server.Term(), 1);
}

TEST(ProbeServer, ASilentClientIsClosedAfterTheLimit) {
  COrvoHttpServer server(300);
  ASSERT_EQ(server.Init(0), 1);
  int s = connect_to(server.port());
  ASSERT_GE(s, 0);
  auto start = Clock::now();
  Reply r = read_to_end(s, 10000);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  // The bound is below the 300 ms limit because the server measures with its own tick clock and
  // the test with steady_clock.
  EXPECT_GE(waited, 250);
  close(s);
  EXPECT_EQ(probe(server.port(), "GET /index.html").bytes, "0");
}

TEST(ProbeServer, TermDoesNotWaitForSilentClients) {
  COrvoHttpServer server(60000);
  ASSERT_EQ(server.Init(0), 1);
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(connect_to(server.port()));
  // Let the thread take them all.
  EXPECT_EQ(probe(server.port(), "x").bytes, "0");
  auto start = Clock::now();
  EXPECT_EQ(server.Term(), 1);
  // Far below the 60 s limit: Term does not wait for the silent connections.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  for (int s : silent) {
    // The thread closes every waiting connection on its way out.
    EXPECT_TRUE(read_to_end(s, 5000).closed);
    close(s);
  }
  EXPECT_EQ(connect_to(server.port() == 0 ? 1 : server.port()), -1);
}

TEST(ProbeSwitches, ParsedAsTheServiceModuleReadsThem) {
  using S = platform::ServiceModule::Switch;
  const struct {
    std::vector<const char*> args;
    S want;
  } cases[] = {
      {{"/Service"}, S::Service},
      {{"-service"}, S::Service},
      {{"/RegServer", "x"}, S::RegServer},
      {{"x", "/UnregServer"}, S::UnregServer},
      {{"-REGSERVER"}, S::RegServer},
      {{"/Service", "/RegServer"}, S::RegServer},
      {{"/RegServerX"}, S::None},
      {{"Service"}, S::None},
      {{""}, S::None},
      {{}, S::None},
  };
  // The cases expect a '/' or '-' prefix, accept any letter case, and need the exact word; with
  // both /Service and /RegServer given, RegServer is expected.
  for (const auto& c : cases) {
    // Each case is preceded by a program name, as in a real argv.
    std::vector<const char*> argv{"OrvoClient"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(platform::ServiceModule::ParseSwitches(int(argv.size()), argv.data()), c.want) << shown;
  }
}

}  // namespace
