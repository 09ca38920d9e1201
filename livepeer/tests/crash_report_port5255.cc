// The crash report's post against the statistics fixture on the fixed crash port 5255.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash_fixture.h"
#include "net/tcp_module.h"
#include "scoped_env.h"
#include "service/log_report.h"

namespace livepeer {
namespace {

using namespace livepeer::testing;

// Counts the connects it starts.
class recording_engine : public C_TcpModule {
 public:
  using C_TcpModule::C_TcpModule;
  // Counts the connect before handing it to the base engine, so a test can read how many attempts
  // a report made after it finished.
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t bind_ip, uint16_t bind_port, void* ctx,
                    uint32_t timeout) override {
    ++connects;
    return C_TcpModule::connect_to(ip, port, bind_ip, bind_port, ctx, timeout);
  }
  int connects = 0;
};

// Makes the report build a recording engine and keep a pointer to it, so the connect count can be
// read after pumping.
class recorded_report : public C_crash_log_report {
 public:
  recording_engine* engine = nullptr;

 protected:
  // The assignment both stores the new engine in `engine` and returns it to the base class.
  I_tcpModule* create_engine() override { return engine = new recording_engine(this); }
};

// Steps until nothing is pending or `ms` have passed.
void pump(I_log_report& r, int ms) {
  // The deadline is measured on the steady clock, so a change of wall time cannot end the wait
  // early or stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The loop ends either when nothing is pending or at the deadline. A step that did no work
  // sleeps 1 ms, so an idle report does not spin.
  while (r.pending() > 0 && std::chrono::steady_clock::now() < deadline)
    if (!r.step()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(CrashReportPost, ExactRequestToTheCrashHost) {
  crash_receiver receiver;
  ASSERT_NE(receiver.server.port, 0);
  // The crash report takes its host from this variable and adds the fixed port 5255, as the next
  // check shows.
  ScopedEnv host("ORVO_LIVE_CRASH_HOST", "127.0.0.1");
  std::unique_ptr<C_crash_log_report> report(create_crash_log_report());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->host_text(), "127.0.0.1:5255");
  // The bytes \x01 and \xff check that the body goes out verbatim, byte for byte.
  const std::string text = "//====\r\nException code: C0000005 ACCESS_VIOLATION\r\n\x01\xff\r\n";
  ASSERT_TRUE(report->report(text.data(), uint32_t(text.size()), 0));
  EXPECT_EQ(report->pending(), 1u);
  pump(*report, 4000);
  EXPECT_EQ(report->pending(), 0u);
  const std::vector<std::string> posts = receiver.posts(1);
  ASSERT_EQ(posts.size(), 1u);
  // The file_flag header is the upper-case MD5 hex of the body, 32 characters long, computed here
  // by a Python helper for comparison.
  const std::string flag = upper_md5_by_python(text);
  ASSERT_EQ(flag.size(), 32u);
  // The whole request is compared exactly: the header order, the header values, a Content-Length
  // equal to the body size, and the body after the blank line.
  EXPECT_EQ(orvo_testing::json_field(posts[0], "raw"),
            "POST / HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: zh-cn\r\n"
            "Connection: Close\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\nHost: 127.0.0.1:5255\r\nUser-Agent: HTTP-TOOL\r\nfile_flag: " + flag + "\r\n\r\n" + text);
}

TEST(CrashReportPost, RetriesThenDiscards) {
  ScopedEnv host("ORVO_LIVE_CRASH_HOST", "127.0.0.1");
  // Nobody listens: the first connect and two more fail, then the post is dropped.
  recorded_report refused;
  // With nothing listening on 5255, the test expects three connects in all within the 20 s pump:
  // the first one and two retries. After that nothing is pending.
  ASSERT_TRUE(refused.init());
  ASSERT_TRUE(refused.report("x", 1, 2));
  pump(refused, 20000);
  EXPECT_EQ(refused.pending(), 0u);
  EXPECT_EQ(refused.engine->connects, 3);

  // A receiver that closes at once: the break drops the post, no retry.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5255);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Accepts a single connection and closes it at once, so the report sees a break instead of a
  // refusal.
  std::thread closer([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  recorded_report broken;
  ASSERT_TRUE(broken.init());
  ASSERT_TRUE(broken.report("y", 1, 2));
  pump(broken, 4000);
  closer.join();
  ::close(listener);
  EXPECT_EQ(broken.pending(), 0u);
  // Exactly one connect: a broken connection drops the post without a retry.
  EXPECT_EQ(broken.engine->connects, 1);

  // No host: no object.
  ScopedEnv none("ORVO_LIVE_CRASH_HOST", nullptr);
  EXPECT_EQ(create_crash_log_report(), nullptr);
  ScopedEnv bad("ORVO_LIVE_CRASH_HOST", "no-such-host.invalid");
  EXPECT_EQ(create_crash_log_report(), nullptr);
}

}  // namespace
}  // namespace livepeer
