/*
 * Tests turning a URL into GET or POST request text. They check the fixed header order, the Range
 * header derived from first and length, how the host and path are split out, and how a build fits
 * the caller's buffer. Buffers are prefilled with '#' so a test can see exactly which bytes a
 * build wrote, including the NUL after the text. A build that does not fit returns 0 instead of
 * writing part of the text.
 */
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace livepeer {
namespace {

// The default headers as they always appear, split around Host and Range.
const std::string kBefore =
    "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: zh-cn\r\n"
    "Connection: Close\r\nContent-Length: 0\r\n";
// User-Agent sorts after Host and Range, and the blank line that follows ends the header.
const std::string kAfter = "User-Agent: HTTP-TOOL\r\n\r\n";

// Each case gives a label, URL, first byte, length, and the exact text expected.
struct BuildCase {
  const char* label;
  std::string url;
  int64_t first;
  int64_t length;
  std::string expected;  // "" when the build must fail
};

// Traced Range values. First 0 with length 100 gives "0-99", since the last byte is first + length
// - 1. First 1000 with length 0 gives the open "1000-". First 5 with length -5 sums to zero and
// adds no Range. A host of 1023 characters still builds, while 1024 fails.
TEST(HttpRequest, BuildTable) {
  const std::vector<BuildCase> cases = {
      {"no range", "http://example.com:8080/a/b?x=1", 0, 0,
       "GET /a/b?x=1 HTTP/1.1\r\n" + kBefore + "Host: example.com:8080\r\n" + kAfter},
      {"open range", "http://h/f.dat", 1000, 0,
       "GET /f.dat HTTP/1.1\r\n" + kBefore + "Host: h\r\nRange: bytes=1000-\r\n" + kAfter},
      {"first bytes", "http://h/f.dat", 0, 100,
       "GET /f.dat HTTP/1.1\r\n" + kBefore + "Host: h\r\nRange: bytes=0-99\r\n" + kAfter},
      {"one byte", "http://h/f.dat", 100, 1,
       "GET /f.dat HTTP/1.1\r\n" + kBefore + "Host: h\r\nRange: bytes=100-100\r\n" + kAfter},
      {"beyond 4 GiB", "http://h/f.dat", 5000000000LL, 2000000000LL,
       "GET /f.dat HTTP/1.1\r\n" + kBefore + "Host: h\r\nRange: bytes=5000000000-6999999999\r\n" +
           kAfter},
      {"sum of zero", "http://h/f.dat", 5, -5,
       "GET /f.dat HTTP/1.1\r\n" + kBefore + "Host: h\r\n" + kAfter},
      {"no path", "http://10.0.0.1:81", 0, 0,
       "GET / HTTP/1.1\r\n" + kBefore + "Host: 10.0.0.1:81\r\n" + kAfter},
      {"no scheme", "h:9/x", 0, 0, "GET /x HTTP/1.1\r\n" + kBefore + "Host: h:9\r\n" + kAfter},
      {"no scheme, no path", "h", 0, 0, "GET / HTTP/1.1\r\n" + kBefore + "Host: h\r\n" + kAfter},
      {"query without path", "http://h?cmd=1", 0, 0,
       "GET / HTTP/1.1\r\n" + kBefore + "Host: h?cmd=1\r\n" + kAfter},
      {"empty host", "http:///x", 0, 0, ""},
      {"empty url", "", 0, 0, ""},
      {"host of 1023", "http://" + std::string(1023, 'a') + "/", 0, 0,
       "GET / HTTP/1.1\r\n" + kBefore + "Host: " + std::string(1023, 'a') + "\r\n" + kAfter},
      {"host of 1024", "http://" + std::string(1024, 'a') + "/", 0, 0, ""},
  };
  // A fresh request is built for every case, so no headers carry over between cases.
  for (const BuildCase& c : cases) {
    http_request request(c.url);
    std::vector<char> buf(4096, '#');
    // build returns the length of the text it wrote, or 0 when the URL or the buffer will not do.
    uint32_t len = request.build(buf.data(), uint32_t(buf.size()), c.first, c.length);
    if (c.expected.empty()) {
      EXPECT_EQ(len, 0u) << c.label;
      continue;
    }
    EXPECT_EQ(std::string(buf.data(), len), c.expected) << c.label;
    // 4096 bytes is ample for every case, so a NUL always follows the text.
    EXPECT_EQ(buf[len], '\0') << c.label;
  }
}

// Header names come out in byte order: capitals sort before lower case, so file_flag comes last. A
// Host header set by the caller replaces the one taken from the URL.
TEST(HttpRequest, HeaderOrderIsByteOrderWhateverTheOrderOfSetting) {
  http_request request("http://h/x");
  request.set_header("file_flag", "1");
  request.set_header("User-Agent", "OrvoUPnP");
  request.set_header("Pragma", "no-cache");
  request.set_header("Host", "other:1");  // kept: Host is only filled when absent
  char buf[1024];
  uint32_t len = request.build(buf, sizeof buf, 0, 0);
  EXPECT_EQ(std::string(buf, len), "GET /x HTTP/1.1\r\n" + kBefore +
                                       "Host: other:1\r\nPragma: no-cache\r\n"
                                       "User-Agent: OrvoUPnP\r\nfile_flag: 1\r\n\r\n");
}

TEST(HttpRequest, BufferFit) {
  http_request probe("http://h/x");
  char big[1024];
  const uint32_t need = probe.build(big, sizeof big, 0, 0);
  ASSERT_GT(need, 0u);

  // The three sizes are one short, exact and one over. Short fails with 0, exact fits without a
  // NUL, and one over adds the NUL.
  for (uint32_t size : {need - 1, need, need + 1}) {
    http_request request("http://h/x");
    // Two spare bytes let the test see that nothing lands past `size`.
    std::vector<char> buf(need + 2, '#');
    uint32_t len = request.build(buf.data(), size, 0, 0);
    if (size < need) {
      EXPECT_EQ(len, 0u);
      continue;
    }
    EXPECT_EQ(len, need);
    EXPECT_EQ(std::string(buf.data(), len), std::string(big, need));
    // A NUL only when room is left; nothing is written past the buffer.
    EXPECT_EQ(buf[need], size > need ? '\0' : '#') << size;
    EXPECT_EQ(buf[need + 1], '#');
  }
}

TEST(HttpRequest, BuildPost) {
  const std::string body = "<s:Envelope/>";
  const std::string header = "POST /ctl HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
                             "Accept-Language: zh-cn\r\nConnection: Close\r\nContent-Length: 13\r\n"
                             "Content-Type: text/xml\r\nHost: 192.168.1.1:5000\r\n" + kAfter;
  const uint32_t total = uint32_t(header.size() + body.size());
  struct Case {
    uint32_t size;
    uint32_t expected;
  };
  // A buffer of 4096 or exactly the total succeeds. One byte short, room for the header alone, or
  // 10 bytes each fail whole with 0.
  for (Case c : {Case{4096, total}, Case{total, total}, Case{total - 1, 0},
                 Case{uint32_t(header.size()), 0}, Case{10, 0}}) {
    http_post request("http://192.168.1.1:5000/ctl");
    // Content-Type sorts between Content-Length and Host. Content-Length, here 13, is the body
    // size.
    request.set_header("Content-Type", "text/xml");
    std::vector<char> buf(4096, '#');
    uint32_t len = request.build_post(buf.data(), c.size, body.data(), uint32_t(body.size()));
    ASSERT_EQ(len, c.expected) << c.size;
    if (len) {
      EXPECT_EQ(std::string(buf.data(), len), header + body);
      EXPECT_EQ(buf[len], c.size > len ? '\0' : '#');
    }
  }

  http_post empty("http://h/");
  char buf[512];
  // A null body with length 0 builds, with Content-Length 0. The URL path "/" gives the target
  // "/".
  uint32_t len = empty.build_post(buf, sizeof buf, nullptr, 0);
  EXPECT_NE(std::string(buf, len).find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(std::string(buf, len).substr(0, 16), "POST / HTTP/1.1\r");
}

}  // namespace
}  // namespace livepeer
