/*
 * Checks parse_request_head directly on strings with three cases: a table of accepted heads with
 * their URL and offset, a list of heads that must be refused, and head_end's results for complete
 * and partial heads.
 */
#include <gtest/gtest.h>

#include <string>

#include "request_head.h"

using proxy_stand_in::parse_request_head;
using proxy_stand_in::request;

namespace {

// Builds a head from the request line, a Host field, the extra fields (each ending "\r\n") and the
// closing blank line.
std::string head(const std::string& target, const std::string& fields = "", const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n";
}

// Covers an uppercase scheme, a lowercase Range name with extra spaces, the largest offset
// 2147483647, the first of two start= winning, Range overriding start= even when start= is
// invalid, and a head with a leading CRLF and bare LF endings.
TEST(RequestHead, AddressAndOffsetTable) {
  struct {
    std::string head;
    std::string url;
    int offset;
  } cases[] = {
      {head("http://h/v/a.flv"), "http://h/v/a.flv", 0},
      {head("http://h:81/v/a.flv?k=1&x=%20y"), "http://h:81/v/a.flv?k=1&x=%20y", 0},
      {head("HTTP://H/v/a.flv"), "HTTP://H/v/a.flv", 0},
      {head("http://h/a.flv", "Range: bytes=1000-\r\n"), "http://h/a.flv", 1000},
      {head("http://h/a.flv", "range:  bytes=1000-2000 \r\n"), "http://h/a.flv", 1000},
      {head("http://h/a.flv", "Range: bytes=0-\r\n"), "http://h/a.flv", 0},
      {head("http://h/a.flv", "Range: bytes=2147483647-\r\n"), "http://h/a.flv", 2147483647},
      {head("http://h/a.flv?start=1000"), "http://h/a.flv?start=1000", 1000},
      {head("http://h/a.flv?x=1&start=77&start=88"), "http://h/a.flv?x=1&start=77&start=88", 77},
      {head("http://h/a.flv?restart=5"), "http://h/a.flv?restart=5", 0},
      {head("http://h/a.flv?start=9", "Range: bytes=1000-\r\n"), "http://h/a.flv?start=9", 1000},
      {head("http://h/a.flv?start=abc", "Range: bytes=5-\r\n"), "http://h/a.flv?start=abc", 5},
      {"\r\nGET http://h/a.flv HTTP/1.0\n\n", "http://h/a.flv", 0},
  };
  for (const auto& c : cases) {
    request r;
    ASSERT_TRUE(parse_request_head(c.head, r)) << c.head;
    EXPECT_EQ(r.url, c.url) << c.head;
    EXPECT_EQ(r.offset, c.offset) << c.head;
  }
}

// Covers lowercase "get", a Range beyond int range, suffix and multi-part ranges, a non-digit end,
// a non-bytes unit, an empty start=, a field without a colon, a request line without a version,
// one with no newline, raw non-text bytes and the empty string.
TEST(RequestHead, RefusedHeads) {
  std::string cases[] = {
      head("/v/a.flv"),
      head("https://h/a.flv"),
      head("h:443", "", "CONNECT"),
      head("http://h/a.flv", "", "POST"),
      head("http://h/a.flv", "", "get"),
      head("http://h/a.flv", "Range: bytes=99999999999-\r\n"),
      head("http://h/a.flv", "Range: bytes=2147483648-\r\n"),
      head("http://h/a.flv", "Range: bytes=-500\r\n"),
      head("http://h/a.flv", "Range: bytes=1-2,5-6\r\n"),
      head("http://h/a.flv", "Range: bytes=1-x\r\n"),
      head("http://h/a.flv", "Range: items=1-\r\n"),
      head("http://h/a.flv?start=-5"),
      head("http://h/a.flv?start=abc"),
      head("http://h/a.flv?start=2147483648"),
      head("http://h/a.flv?start="),
      head("http://h/a.flv", "no colon here\r\n"),
      "GET http://h/a.flv\r\n\r\n",
      "GET http://h/a.flv HTTP/1.1",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", 13),
      "",
  };
  for (const auto& h : cases) {
    request r;
    EXPECT_FALSE(parse_request_head(h, r)) << h;
  }
}

TEST(RequestHead, HeadEnd) {
  // No blank line yet, so 0.
  EXPECT_EQ(proxy_stand_in::head_end("GET / HTTP/1.1\r\nA: b\r\n"), 0u);
  // The 16-byte request line plus "\r\n" gives 18.
  EXPECT_EQ(proxy_stand_in::head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  // The 15-byte line plus "\n" gives 16.
  EXPECT_EQ(proxy_stand_in::head_end("GET / HTTP/1.1\n\nbody"), 16u);
}

}  // namespace
