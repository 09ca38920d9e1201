/*
 * Exercises the incremental HTTP request-header parser through its parse, state and accessor
 * calls. Parsing returns kIncomplete until the buffer holds the blank line that ends the header.
 * It then returns kComplete with the method, URI, version, header map and header length filled in,
 * and bytes after the blank line are ignored. A malformed request line still completes but leaves
 * method and URI empty. A header line that is malformed or holds a NUL ends header collection,
 * keeping the lines before it, and reset returns the parser to its empty starting state.
 */
#include "net/http_server_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace livepeer {
namespace {

// Passes the std::string's own size, so test texts built with an explicit length keep their
// embedded NUL bytes.
int32_t parse(http_server_request& r, const std::string& s) {
  return r.parse(s.data(), uint32_t(s.size()));
}

TEST(HttpServerRequest, GoodRequestWithBodyBehindIt) {
  const std::string header =
      "GET /?cmd=query_version HTTP/1.1\r\nHost: 127.0.0.1:32768\r\nUser-Agent: curl/7.88\r\n"
      "Accept: */*\r\n\r\n";
  http_server_request r;
  EXPECT_EQ(r.state(), http_server_request::kIncomplete);
  // Dropping the final newline leaves no complete blank line, so header_length stays 0; the next
  // call hands over the whole header again from its first byte.
  ASSERT_EQ(parse(r, header.substr(0, header.size() - 1)), http_server_request::kIncomplete);
  EXPECT_EQ(r.header_length(), 0u);
  // The trailing body is not counted: header_length ends right after the CRLF CRLF.
  ASSERT_EQ(parse(r, header + "trailing body"), http_server_request::kComplete);
  EXPECT_EQ(r.header_length(), header.size());
  EXPECT_EQ(r.method(), "GET");
  EXPECT_EQ(r.uri(), "/?cmd=query_version");
  EXPECT_EQ(r.version(), "HTTP/1.1");
  const std::map<std::string, std::string> expected = {
      {"Host", "127.0.0.1:32768"}, {"User-Agent", "curl/7.88"}, {"Accept", "*/*"}};
  EXPECT_EQ(r.headers(), expected);

  r.reset();
  EXPECT_EQ(r.state(), http_server_request::kIncomplete);
  EXPECT_TRUE(r.method().empty());
  EXPECT_TRUE(r.headers().empty());
}

struct LineCase {
  const char* label;
  std::string text;
  const char* method;  // "" when the request line is malformed
  const char* uri;
  std::map<std::string, std::string> headers;
};

TEST(HttpServerRequest, RequestAndHeaderLines) {
  const std::vector<LineCase> cases = {
      {"runs of blanks, lower-case version", "GET \t /a/b?cmd=x   http/1.0\r\n\r\n", "GET",
       "/a/b?cmd=x", {}},
      {"two parts", "GET /x\r\nHost: h\r\n\r\n", "", "", {}},
      {"not http", "GET /x FTP/1.0\r\nHost: h\r\n\r\n", "", "", {}},
      {"short version", "GET /x HTTP\r\n\r\n", "", "", {}},
      {"extra part", "GET /x HTTP/1.1 more\r\n\r\n", "", "", {}},
      {"empty request line", "\r\n\r\n", "", "", {}},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11), "", "", {}},
      {"NUL in the URI", std::string("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n", 30), "", "", {}},
      {"header without a space", "GET / HTTP/1.1\r\nA: 1\r\nHost:h\r\nB: 2\r\n\r\n", "GET", "/",
       {{"A", "1"}}},
      {"header without colon", "GET / HTTP/1.1\r\nA: 1\r\njunk\r\nB: 2\r\n\r\n", "GET", "/",
       {{"A", "1"}}},
      {"NUL in a header", std::string("GET / HTTP/1.1\r\nA: 1\r\nB: x\0y\r\nC: 3\r\n\r\n", 38),
       "GET", "/", {{"A", "1"}}},
      {"value keeps its blanks", "GET / HTTP/1.1\r\nA:  spaced  \r\n: empty name\r\n\r\n", "GET",
       "/", {{"A", " spaced  "}, {"", "empty name"}}},
      {"repeated header", "GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n", "GET", "/", {{"A", "2"}}},
  };
  for (const LineCase& c : cases) {
    http_server_request r;
    ASSERT_EQ(parse(r, c.text), http_server_request::kComplete) << c.label;
    EXPECT_EQ(r.method(), c.method) << c.label;
    EXPECT_EQ(r.uri(), c.uri) << c.label;
    EXPECT_EQ(r.headers(), c.headers) << c.label;
    // The header length runs through the terminating CRLF CRLF, so the bare CRLF CRLF case gives 0
    // + 4 = 4.
    EXPECT_EQ(r.header_length(), c.text.find("\r\n\r\n") + 4) << c.label;
  }
}

TEST(HttpServerRequest, NulBeforeTheEmptyLineDoesNotHideIt) {
  std::string text("GET / HTTP/1.1\r\nA\0: 1\r\n\r\n", 25);
  http_server_request r;
  EXPECT_EQ(parse(r, text), http_server_request::kComplete);
  EXPECT_EQ(r.method(), "GET");
  EXPECT_TRUE(r.headers().empty());
  // A buffer of 20000 NUL bytes holds no blank line, so this call reports kIncomplete.
  EXPECT_EQ(parse(r, std::string(20000, '\0')), http_server_request::kIncomplete);
}

}  // namespace
}  // namespace livepeer
