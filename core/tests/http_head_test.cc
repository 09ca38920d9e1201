// The URL split and the response-head rules of the engine's HTTP requests.
#include <gtest/gtest.h>

#include <string>

#include "net/http_head.h"
#include "net/url_split.h"

namespace {

// Each row is a URL that url_split must accept, with the host, port and path it must yield. The
// scheme matches in any case. A missing or empty port gives 80. User info before "@" is dropped.
// Brackets come off an IPv6 host. The query and fragment stay in the path.
TEST(UrlSplit, Accepted) {
  const struct {
    const char* url;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://h.example/v/a.flv", "h.example", 80, "/v/a.flv"},
      {"HTTP://h.example/v/a.flv", "h.example", 80, "/v/a.flv"},
      {"http://127.0.0.1:8080/v/a.flv", "127.0.0.1", 8080, "/v/a.flv"},
      {"http://h:/ab", "h", 80, "/ab"},
      {"http://h/v/a.flv?k=1&x=2", "h", 80, "/v/a.flv?k=1&x=2"},
      {"http://h/v/a.flv?k=1#frag", "h", 80, "/v/a.flv?k=1#frag"},
      {"http://h/v/a.flv#frag", "h", 80, "/v/a.flv#frag"},
      {"http://user:pw@h:81/ab", "h", 81, "/ab"},
      {"http://[::1]:82/ab", "::1", 82, "/ab"},
      {"http://h:65535/ab", "h", 65535, "/ab"},
  };
  for (const auto& c : cases) {
    url_parts u;
    ASSERT_TRUE(url_split(c.url, u)) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

// Each row must make url_split return false: a scheme other than http or none, a path that is only
// "/" (with or without a query) or no path, an empty host, a port of 0, above 65535 or not all
// digits, an unclosed bracket, and a space, CR LF or 0x7f byte in the path.
TEST(UrlSplit, Refused) {
  const char* cases[] = {
      "https://h/v/a.flv",  // only http
      "ftp://h/v/a.flv",
      "h/v/a.flv",          // no scheme
      "/v/a.flv",
      "",
      "http://h/",          // a one-character path
      "http://h/?k=1",
      "http://h",           // no path
      "http://h?k=1",
      "http:///v/a.flv",    // no host
      "http://h:0/ab",      // bad ports
      "http://h:65536/ab",
      "http://h:8o/ab",
      "http://[::1/ab",
      "http://h/a b",       // would break the request line
      "http://h/a\r\nX: y",
      "http://h/a\x7f",
  };
  for (const char* c : cases) {
    url_parts u;
    EXPECT_FALSE(url_split(c, u)) << c;
  }
}

// Too-long host and path are cut to 2082 characters rather than refused, and the port between them
// is still read.
TEST(UrlSplit, HostAndPathAreCutAt2082) {
  std::string host(3000, 'h'), path = "/" + std::string(2500, 'p');
  url_parts u;
  ASSERT_TRUE(url_split("http://" + host + ":81" + path + "?q=1", u));
  EXPECT_EQ(u.host, std::string(2082, 'h'));
  EXPECT_EQ(u.port, 81);
  EXPECT_EQ(u.path, path.substr(0, 2082));

  // The path is "/" plus 2070 characters, which is 2071, so a cut at 2082 keeps 11 query
  // characters: the path ends in "?query=1234", with "?query=" starting at index 2071.
  ASSERT_TRUE(url_split("http://h/" + std::string(2070, 'p') + "?query=12345678901234567890", u));
  EXPECT_EQ(u.path.size(), 2082u);
  EXPECT_EQ(u.path.substr(2071, 7), "?query=");
}

// Parses a whole string. The tests below that need a shorter length, a buffer with no terminating
// zero, or a null pointer call parse_http_head directly.
http_head parse(const std::string& text) { return parse_http_head(text.data(), text.size()); }

// The total comes from the number after "/" in Content-Range, and from Content-Length on a 200. It
// is 0 for a 404 or 302, and when Content-Range ends in "*".
TEST(HttpHead, StatusLengthAndLocation) {
  const struct {
    const char* head;
    int status;
    bool has_length;
    uint64_t length;
    uint64_t total;
    const char* location;  // null: none
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n", 200, true, 104857600, 104857600,
       nullptr},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 153\r\n\r\n", 404, true, 153, 0, nullptr},
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\nContent-Range: bytes 0-1/52428800\r\n\r\n",
       206, true, 2, 52428800, nullptr},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/*\r\n\r\n", 206, false, 0, 0,
       nullptr},
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:81/v/a.flv\r\nContent-Length: 0\r\n\r\n",
       302, true, 0, 0, "http://127.0.0.2:81/v/a.flv"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", 200, false, 0, 0, nullptr},  // case matters
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", 200, false, 0, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 200, false, 0, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 200, false, 0, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789012345\r\n\r\n", 200, false, 0, 0,
       nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", 200, true,
       18446744073709551615ull, 18446744073709551615ull, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", 200, false, 0, 0,
       nullptr},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 7\r\n\r\n", 0, true, 7, 0, nullptr},
      {"HTTP/1.1\r\nContent-Length: 7\r\n\r\n", 0, true, 7, 0, nullptr},
      {"garbage\r\n\r\n", 0, false, 0, 0, nullptr},
  };
  // Content-Length is taken only when the name matches exactly in case and the value is one or
  // more decimal digits that fit in 64 bits: 18446744073709551615 passes, one more fails. A status
  // that is not three digits, or is missing, reads as 0, yet Content-Length is still taken.
  for (const auto& c : cases) {
    http_head h = parse(c.head);
    EXPECT_TRUE(h.complete) << c.head;
    EXPECT_EQ(h.status, c.status) << c.head;
    EXPECT_EQ(h.has_content_length, c.has_length) << c.head;
    EXPECT_EQ(h.content_length, c.length) << c.head;
    EXPECT_EQ(h.total_length, c.total) << c.head;
    EXPECT_EQ(h.has_location, c.location != nullptr) << c.head;
    if (c.location) {
      EXPECT_EQ(h.location, c.location) << c.head;
    }
  }
}

// body_offset is set only when Content-Length is above zero. It then equals head_size, the index
// just past the blank line: here the string size minus the three body bytes. For a length of 0 or
// none it is npos, even though bytes follow.
TEST(HttpHead, BodyStartsAfterTheHeadOnlyWithALength) {
  std::string with = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  http_head h = parse(with);
  ASSERT_TRUE(h.complete);
  EXPECT_EQ(h.body_offset, with.size() - 3);
  EXPECT_EQ(h.head_size, with.size() - 3);

  h = parse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nabc");
  EXPECT_EQ(h.body_offset, http_head::npos);
  h = parse("HTTP/1.1 200 OK\r\n\r\nabc");
  EXPECT_EQ(h.body_offset, http_head::npos);
}

// A header after the head belongs to the body, and nothing is read past the bytes given.
TEST(HttpHead, SearchesStayInsideTheHead) {
  // The blank line ends the head, so the Content-Length written after it must not be seen.
  http_head h = parse("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nContent-Length: 9\r\n\r\n");
  EXPECT_FALSE(h.has_content_length);

  std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n";
  // Cut just after the "4" of "42": the head is incomplete and the value read so far is 4, so the
  // parser stops at the length given instead of reading on to the "2".
  h = parse_http_head(cut.data(), cut.find("42") + 1);  // "Content-Length: 4"
  EXPECT_FALSE(h.complete);
  EXPECT_EQ(h.content_length, 4u);
  EXPECT_EQ(h.body_offset, http_head::npos);
}

// Without the blank line the head is incomplete, but the status line is still read.
TEST(HttpHead, NoEndOfHead) {
  http_head h = parse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
  EXPECT_FALSE(h.complete);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body_offset, http_head::npos);

  // A full receive buffer of header lines without CRLF CRLF, not terminated by a zero byte.
  std::string full = "HTTP/1.1 200 OK\r\n";
  while (full.size() < 65536) full += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  // Trimmed to exactly 65536 bytes, the last filler line is cut partway. The heap copy of that
  // size has no zero byte after it, so any read past the length would go outside the buffer.
  full.resize(65536);
  std::unique_ptr<char[]> exact(new char[65536]);
  memcpy(exact.get(), full.data(), 65536);
  h = parse_http_head(exact.get(), 65536);
  EXPECT_FALSE(h.complete);
  // head_size counts every byte scanned, and http_head_end returns 0 when no end of head is found.
  EXPECT_EQ(h.head_size, 65536u);
  EXPECT_EQ(h.status, 200);
  EXPECT_FALSE(h.has_content_length);
  EXPECT_EQ(http_head_end(exact.get(), 65536), 0u);

  // A null pointer with zero length and an empty string both give an incomplete head with status
  // 0.
  h = parse_http_head(nullptr, 0);
  EXPECT_FALSE(h.complete);
  h = parse_http_head("", 0);
  EXPECT_EQ(h.status, 0);
}

}  // namespace
