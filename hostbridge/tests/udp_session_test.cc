/*
 * Runs a real server on a free loopback port and talks to it through Client sockets. The tests
 * cover registration, replies, quit messages and their order, callback timing, stopping from
 * inside a callback, and the loopback filter. The fixture creates the server without starting it,
 * so a test can set callbacks before Start or call Dispatch directly with no I/O thread. Datagrams
 * are compared as hex so that a mismatch prints readably.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datagram.h"
#include "platform/log.h"
#include "test_util.h"
#include "udp_server.h"

namespace {

using namespace bridge_test;
using H = ORVO::header;

// Builds the reply the server should send: the same id and command with ACT_RETURN.
std::string Reply(int64_t id, H::Command cmd) {
  return SESSION::WriteHeader(id, cmd, H::ACT_RETURN);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 picks a free port; the constructor binds, so port() is known before Start.
    server_ = std::make_unique<UDP::Udp_Server>(0);
    // Registers the session as the client list's event target.
    session().Clients().SetListEvent(&session());
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // The server goes first: resetting it stops and joins the I/O threads, so no thread can log
    // after the sink is removed.
    server_.reset();
    platform::set_log_sink(nullptr);
  }
  SESSION::Udp_Session& session() { return server_->session(); }
  // Waiting for the reply ensures the registration has been handled on the I/O thread before the
  // test continues.
  void Register(Client& c, int64_t id) {
    c.Send(Header(uint64_t(id), H::ORVO_STATS_OK, H::ACT_SET));
    ASSERT_EQ(ToHex(c.Recv()), ToHex(Reply(id, H::ORVO_STATS_OK)));
  }

  std::unique_ptr<UDP::Udp_Server> server_;
  uint16_t port_ = 0;
};

TEST_F(SessionTest, SecondRegistrationKeepsTheFirstEndpoint) {
  server_->Start();
  Client first(port_), second(port_);
  const int64_t id = int64_t(kVaId);
  Register(first, id);
  Register(second, id);  // answered at its own address all the same
  // The quit must go to the endpoint stored by the first registration.
  session().SendQuit(id);
  EXPECT_EQ(ToHex(first.Recv()), ToHex(SESSION::WriteHeader(id, H::ORVO_QUIT, H::ACT_SET)));
  EXPECT_EQ(second.Recv(200), "");
  EXPECT_EQ(session().Clients().Find(id), nullptr);
}

TEST_F(SessionTest, SendQuitDropsTheIdEvenWhenNothingWasSent) {
  server_->Start();
  Client c(port_);
  Register(c, 77);
  session().SendQuit(12345);  // not listed: nothing to send, nothing to fail
  session().Close();          // from here on nothing is sent
  // After Close, SendHeader returns false without an error, yet the id must still leave the list.
  session().SendQuit(77);
  EXPECT_EQ(session().Clients().Find(77), nullptr);
  EXPECT_EQ(c.Recv(200), "");
}

TEST_F(SessionTest, QuitAllGoesInSignedIdOrderAndReturns) {
  server_->Start();
  Client c(port_);
  // The ids include negatives, LLONG_MIN, zero and values above INT64_MAX that turn negative when
  // cast, so the expected order is by signed value.
  const std::vector<int64_t> ids = {5, int64_t(kVaId), -3, 9, LLONG_MIN, int64_t(kLiveId), 0};
  for (int64_t id : ids) Register(c, id);
  // A lock taken twice would hang here; the stop must come back.
  auto stopped = std::async(std::launch::async, [this] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // All quits go to this one socket and wait in its receive buffer, so they can be read after Stop
  // in sorted order.
  std::vector<int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t id : sorted)
    EXPECT_EQ(ToHex(c.Recv()), ToHex(SESSION::WriteHeader(id, H::ORVO_QUIT, H::ACT_SET))) << id;
  EXPECT_EQ(c.Recv(200), "");
  EXPECT_TRUE(session().Clients().Ids().empty());
}

std::atomic<int> g_va_calls{0};
void CountVa(const VaStatusInfo*) {
  // Let the reply wait: it must still come after this call.
  usleep(50 * 1000);
  ++g_va_calls;
}

TEST_F(SessionTest, CallbackRunsBeforeTheReplyAndUnsetOnesAreSkipped) {
  // Only the VA status callback is set; the other three are null.
  session().SetCallbacks(nullptr, CountVa, nullptr, nullptr);
  server_->Start();
  Client c(port_);
  g_va_calls = 0;
  c.Send(Header(kVaId, H::ORVO_VA_STATUS, H::ACT_SET));
  EXPECT_EQ(ToHex(c.Recv()), ToHex(Reply(int64_t(kVaId), H::ORVO_VA_STATUS)));
  // Recv returned at the first datagram, so a count of 1 here shows the callback had finished
  // before the reply was sent.
  EXPECT_EQ(g_va_calls.load(), 1);
  // No popup callback: answered anyway.
  c.Send(Header(kVaId, H::ORVO_POPUP_WINDOW, H::ACT_SET) + FieldBytes(1, "http://x"));
  EXPECT_EQ(ToHex(c.Recv()), ToHex(Reply(int64_t(kVaId), H::ORVO_POPUP_WINDOW)));
  // BYE for an id nobody registered is answered too.
  c.Send(Header(42, H::ORVO_BYE, H::ACT_SET));
  EXPECT_EQ(ToHex(c.Recv()), ToHex(Reply(42, H::ORVO_BYE)));
}

UDP::Udp_Server* g_stopping_server = nullptr;
std::atomic<bool> g_stop_returned{false};
// Runs on an I/O thread, so Stop must return without trying to join its own thread.
void StopFromCallback(const char16_t*) {
  g_stopping_server->Stop();
  g_stop_returned = true;
}

TEST_F(SessionTest, StopFromACallbackDoesNotJoinItself) {
  session().SetCallbacks(StopFromCallback, nullptr, nullptr, nullptr);
  server_->Start();
  g_stopping_server = server_.get();
  g_stop_returned = false;
  Client c(port_), listed(port_);
  Register(listed, 5);
  // The popup makes the callback stop the server from inside an I/O thread.
  c.Send(Header(kVaId, H::ORVO_POPUP_WINDOW, H::ACT_SET) + FieldBytes(1, "u"));
  // The client list was told to quit; the popup's own reply is not sent after the stop.
  EXPECT_EQ(ToHex(listed.Recv()), ToHex(SESSION::WriteHeader(5, H::ORVO_QUIT, H::ACT_SET)));
  // The session is closed before SendReturn runs, so the popup gets no reply.
  EXPECT_EQ(c.Recv(300), "");
  EXPECT_TRUE(g_stop_returned.load());
  EXPECT_TRUE(server_->stopped());
  // Destruction joins the thread that ran the callback; bounded by the suite's timeout.
  auto destroyed = std::async(std::launch::async, [this] { server_.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(SessionTest, CommandsWithoutActionStoreNothingAndStaySilent) {
  server_->Start();
  Client c(port_);
  // These command values are expected to get no reply and to register nothing.
  for (int cmd : {1, 4, 9, 11}) {
    c.Send(Header(99, cmd, H::ACT_SET));
    EXPECT_EQ(c.Recv(200), "") << cmd;
  }
  EXPECT_TRUE(session().Clients().Ids().empty());
}

TEST_F(SessionTest, SenderOutsideLoopbackIsDropped) {
  std::mutex m;
  std::string log;
  platform::set_log_sink([&](platform::LogChannel, std::string_view t) {
    std::lock_guard<std::mutex> lock(m);
    log.append(t);
  });
  std::string d = Header(7, H::ORVO_STATS_OK, H::ACT_SET);
  // Dispatch is called directly with a made-up sender; the server is never started here.
  boost::asio::ip::udp::endpoint outside(boost::asio::ip::make_address_v4("10.1.2.3"), 4000);
  session().Dispatch(reinterpret_cast<const uint8_t*>(d.data()), d.size(), outside);
  EXPECT_EQ(session().Clients().Find(7), nullptr);
  boost::asio::ip::udp::endpoint local(boost::asio::ip::make_address_v4("127.0.0.2"), 4000);
  session().Dispatch(reinterpret_cast<const uint8_t*>(d.data()), d.size(), local);
  EXPECT_NE(session().Clients().Find(7), nullptr);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_NE(log.find("10.1.2.3, outside 127.0.0.0/8"), std::string::npos) << log;
}

}  // namespace
