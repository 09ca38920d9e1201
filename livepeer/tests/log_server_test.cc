// The log-server client's reports over a fake engine and a clock the tests move.
#include "peers/log_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/server_side.h"
#include "net/runtime_info.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

using fakes::FakeClock;
using fakes::FakeNat;
using fakes::http_answer;
using fakes::ServerSide;

// A record whose byte i is i, with `n` entries announced at offset 202.
std::string area(uint32_t n) {
  // 412 bytes with byte i equal to i modulo 256, then the entry count overwritten little-endian at
  // kPlayStopTimes.
  std::string a(412, '\0');
  for (size_t i = 0; i < a.size(); ++i) a[i] = char(i);
  orvo::EncodeFixed32LE(reinterpret_cast<uint8_t*>(&a[runtime_info::kPlayStopTimes]), n);
  return a;
}

std::string hex(const std::string& bytes) {
  // Two upper-case digits per byte, high nibble first, as log_data is expected to carry them.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct Log {
  // The clock starts at 50000 ms; members are declared so nat exists before the client that is
  // given its address, and the client before the server side that wraps both.
  explicit Log(const std::string& address = "127.0.0.1:5300")
      : clock(50000), log(std::make_unique<C_log_server>(address, &nat)), server(nat, *log) {}

  // True only when this step opened a new connection on the fake engine.
  bool step_starts() {
    const size_t before = nat.connects.size();
    log->step();
    return nat.connects.size() > before;
  }
  void set(const std::string& record) {
    log->set_record(reinterpret_cast<const uint8_t*>(record.data()));
  }

  FakeClock clock;
  FakeNat nat;
  std::unique_ptr<C_log_server> log;
  ServerSide server;
};

TEST(LogServerTest, RequestCarriesTheRecordInHex) {
  for (uint32_t n : {0u, 10u}) {
    SCOPED_TRACE(n);
    Log l;
    const std::string record = area(n);
    l.set(record);
    l.clock.advance(20000);
    ASSERT_TRUE(l.step_starts());
    const conn_t c = l.server.accept();
    // Only part of the record is sent: 206 bytes with no entries and 286 with 10, each doubled in
    // hex to 412 and 572 digits.
    const std::string digits = hex(record.substr(0, n ? 286 : 206));
    EXPECT_EQ(digits.size(), n ? 572u : 412u);
    EXPECT_EQ(l.server.request(c),
              "GET /log?cmd=runtime_log&log_data=" + digits +
                  " HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
                  "Accept-Language: zh-cn\r\nConnection: Close\r\nContent-Length: 0\r\n"
                  "Host: 127.0.0.1:5300\r\nUser-Agent: HTTP-TOOL\r\n\r\n");
    EXPECT_STREQ(l.log->state_text(), "f, log_svr shaking 127.0.0.1:5300 \n");
    // The answer is read and dropped.
    EXPECT_TRUE(l.server.feed(c, http_answer(200, "ok")));
    EXPECT_FALSE(l.log->in_flight());
    EXPECT_FALSE(l.nat.open.count(c));
  }
}

TEST(LogServerTest, AllZeroRecordIsSentAsZeros) {
  Log l;
  l.set(std::string(412, '\0'));
  l.clock.advance(20000);
  ASSERT_TRUE(l.step_starts());
  const std::string request = l.server.request(l.server.accept());
  EXPECT_NE(request.find("log_data=" + std::string(412, '0') + " HTTP/1.1"), std::string::npos);
}

TEST(LogServerTest, NothingIsDueBeforeTheFirstRecord) {
  Log l;
  l.clock.advance(25000);
  EXPECT_FALSE(l.step_starts());
  // With no record set, a report that falls due is not spent: it starts as soon as a record
  // exists.
  l.set(area(0));
  EXPECT_TRUE(l.step_starts()) << "the report that fell due was not used up";
}

TEST(LogServerTest, AddressTexts) {
  struct {
    const char* text;
    bool connects;
    uint32_t ip;
    uint16_t port;
  } cases[] = {
      {"1.2.3.4", true, 0x01020304, 5200},
      {"1.2.3.4:99", true, 0x01020304, 99},
      {"name:80", false, 0, 0},
      {"", false, 0, 0},
      {"0.0.0.0:5200", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Log l(c.text);
    l.set(area(0));
    l.clock.advance(20000);
    EXPECT_EQ(l.step_starts(), c.connects);
    if (c.connects) {
      EXPECT_EQ(l.server.last().ip, c.ip);
      EXPECT_EQ(l.server.last().port, c.port);
      EXPECT_EQ(l.server.last().timeout, 4000u);
    } else {
      EXPECT_EQ(l.log->state_text(), "e2, log_svr " + std::string(c.text) + " connect time out\n");
    }
  }
}

// With a 5000 ms interval, reports fall due at 5000, 10000 and 15000 ms. The one due at 10000 is
// spent while the first is still in flight, so after the refusal the next report starts only at
// 15000, and a refusal there waits for 20000.
TEST(LogServerTest, OneReportInFlightAndNoEarlyRepeat) {
  Log l;
  l.set(area(0));
  l.log->set_parameters("[log_module]\nreport_interval = 5000\n");
  l.clock.advance(5000);
  ASSERT_TRUE(l.step_starts());
  l.clock.advance(5000);
  EXPECT_FALSE(l.step_starts()) << "one request in flight; the due report is used up";
  l.server.refuse();
  EXPECT_STREQ(l.log->state_text(), "e2, log_svr 127.0.0.1:5300 connect time out\n");
  l.clock.advance(4999);
  EXPECT_FALSE(l.step_starts());
  l.clock.advance(1);
  ASSERT_TRUE(l.step_starts()) << "the next interval";
  // A failed report waits for the next interval, however soon it failed.
  l.server.refuse();
  l.clock.advance(4999);
  EXPECT_FALSE(l.step_starts());
  l.clock.advance(1);
  EXPECT_TRUE(l.step_starts());
}

// With interval 0, a failed report, refused or answered 404, waits a 2000 ms pause (1999 ms is too
// early), while after a 200 the next report starts at once.
TEST(LogServerTest, ZeroIntervalAgainstARefusingServerWaitsTheRetryPause) {
  Log l;
  l.set(area(0));
  l.log->set_parameters("[log_module]\nreport_interval = 0\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(l.step_starts());
    l.server.refuse();
    l.clock.advance(1999);
    EXPECT_FALSE(l.step_starts());
    l.clock.advance(1);
  }
  // A 404 is a failed report too; a 200 ends the pause.
  ASSERT_TRUE(l.step_starts());
  l.server.feed(l.server.accept(), http_answer(404, ""));
  l.clock.advance(1999);
  EXPECT_FALSE(l.step_starts());
  l.clock.advance(1);
  ASSERT_TRUE(l.step_starts());
  l.server.feed(l.server.accept(), http_answer(200, ""));
  EXPECT_TRUE(l.step_starts());
}

}  // namespace
}  // namespace livepeer
