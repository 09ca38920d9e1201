/*
 * Tests for the incremental response parser, fed in any split of its input. They cover when the
 * header counts as complete, the status from the first line or a NOTIFY line, header lookup
 * ignoring case, Content-Length and Content-Range parsing, and reading the body with offsets. They
 * also cover the cap on header size at kHeaderWindow, past which input is refused. The helpers
 * feed a string and drain everything buffered in one read.
 */
#include "net/http_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace livepeer {
namespace {

bool feed(http_response& r, const std::string& s) { return r.feed(s.data(), uint32_t(s.size())); }

// The buffer is sized by buffered(), so a single read_body drains the body, and its offset and
// remaining are those of that read.
std::string read_all(http_response& r, int64_t* offset = nullptr, int64_t* remaining = nullptr) {
  int64_t o, rem;
  std::string out(r.buffered(), '\0');
  out.resize(r.read_body(&o, &rem, out.data(), uint32_t(out.size())));
  if (offset) *offset = o;
  if (remaining) *remaining = rem;
  return out;
}

// Fed one byte at a time, header_complete turns true exactly at the last byte of the blank line.
// Extra spaces before the status and whitespace around a value are skipped, and a line with no
// colon is ignored.
TEST(HttpResponse, HeaderFedByteByByteWithBodyBesideIt) {
  const std::string header =
      "HTTP/1.1   206 Partial Content\r\nContent-Length: 10\r\nX-Value: \t padded \r\n"
      "x-value: later\r\nNoColon\r\n\r\n";
  const std::string text = header + "0123";
  http_response r;
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_TRUE(r.feed(&text[i], 1)) << i;
    ASSERT_EQ(r.header_complete(), i + 1 >= header.size()) << i;
  }
  EXPECT_EQ(r.header_text(), header);
  EXPECT_EQ(r.status(), 206);
  // Content-Length is 10 while only 4 body bytes have arrived; received counts body bytes, not the
  // declared length.
  EXPECT_EQ(r.content_length(), 10);
  EXPECT_EQ(r.received(), 4);
  EXPECT_EQ(r.buffered(), 4u);
  EXPECT_EQ(r.header("X-Value"), "padded");
  EXPECT_EQ(r.header("x-value"), "padded");  // the first by map order, matched ignoring case
  EXPECT_EQ(r.header("X-VALUE"), "padded");
  EXPECT_EQ(r.header("content-length"), "10");
  EXPECT_EQ(r.header("NoColon"), "");
  EXPECT_FALSE(r.range().has_value());
}

TEST(HttpResponse, HeaderAndBodyInOneFeedAndLaterLinesReplace) {
  http_response r;
  ASSERT_TRUE(feed(r, "HTTP/1.0 200 OK\r\nA: 1\r\nA: 2\r\n\r\nbody"));
  EXPECT_EQ(r.header("A"), "2");
  // With no Content-Length the length reads 0, yet the body is still buffered and readable.
  EXPECT_EQ(r.content_length(), 0);  // not known
  EXPECT_EQ(read_all(r), "body");
}

TEST(HttpResponse, ReadBodyOffsets) {
  http_response r;
  char buf[64];
  int64_t offset = 0, remaining = 0;
  ASSERT_TRUE(feed(r, "HTTP/1.1 200 OK\r\nContent-Le"));
  // Until the header is complete, read_body returns 0 and sets both offset and remaining to -1.
  EXPECT_EQ(r.read_body(&offset, &remaining, buf, sizeof buf), 0u);
  EXPECT_EQ(offset, -1);
  EXPECT_EQ(remaining, -1);

  ASSERT_TRUE(feed(r, "ngth: 10\r\n\r\n0123"));
  // Offset is the body position of the first byte returned, and remaining is content_length -
  // (offset + n). Traced: 10 - (0 + 3) = 7, then 10 - (3 + 2) = 5, then 10 - (5 + 5) = 0. A last
  // read gives 0 bytes at offset 10.
  EXPECT_EQ(r.read_body(&offset, &remaining, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "012");
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(remaining, 7);

  ASSERT_TRUE(feed(r, "456789"));
  EXPECT_EQ(r.received(), 10);
  EXPECT_EQ(r.read_body(&offset, &remaining, buf, 2), 2u);
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(remaining, 5);
  EXPECT_EQ(r.read_body(&offset, &remaining, buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "56789");
  EXPECT_EQ(offset, 5);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(r.read_body(&offset, &remaining, buf, sizeof buf), 0u);
  EXPECT_EQ(offset, 10);
  EXPECT_EQ(remaining, 0);
}

TEST(HttpResponse, BodyBeyondContentLengthIsDroppedAndFurtherDataRefused) {
  http_response r;
  // With Content-Length 5, the five bytes past it are dropped. Any later feed is refused, before
  // or after reading.
  ASSERT_TRUE(feed(r, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789"));
  EXPECT_EQ(r.received(), 5);
  EXPECT_EQ(r.buffered(), 5u);
  EXPECT_FALSE(feed(r, "more"));
  EXPECT_EQ(read_all(r), "01234");
  EXPECT_FALSE(feed(r, "more"));
  EXPECT_EQ(r.received(), r.content_length());

  http_response split;
  // 4 then 5 bytes against a length of 6: only 2 of the second feed are kept, and that feed still
  // reports true.
  ASSERT_TRUE(feed(split, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n0123"));
  ASSERT_TRUE(feed(split, "45678"));
  EXPECT_EQ(split.received(), 6);
  EXPECT_EQ(read_all(split), "012345");
}

TEST(HttpResponse, NotifyLineGivesStatus200) {
  http_response r;
  // A NOTIFY request line counts as status 200, and its headers are read as usual.
  ASSERT_TRUE(feed(r, "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n\r\n"));
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.header("host"), "239.255.255.250:1900");

  http_response other;  // a line with a later "HTTP/" but no NOTIFY is neither status nor header
  // The second line contains "HTTP/" but is not a NOTIFY line and has no colon, so it adds no
  // header.
  ASSERT_TRUE(feed(other, "HTTP/1.1 404 Not Found\r\nM-SEARCH * HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(other.status(), 404);
  EXPECT_TRUE(other.headers().empty());
}

struct LengthCase {
  const char* label;
  std::string header_lines;
  int64_t length;
  bool has_range;
  http_response::content_range range;
};

TEST(HttpResponse, ContentLengthAndContentRangeTable) {
  // Totals of leading zeros: valid numbers at any length.
  const std::string v99 = "bytes 100-199/" + std::string(99 - 14, '0');
  const std::string v100 = "bytes 100-199/" + std::string(100 - 14, '0');
  const std::vector<LengthCase> cases = {
      {"range without length", "Content-Range: bytes 100-199/1000\r\n", 100, true, {100, 199, 1000}},
      {"length wins", "Content-Length: 7\r\nContent-Range: bytes 100-199/1000\r\n", 7, true,
       {100, 199, 1000}},
      {"lower-case names", "content-range:bytes 0-0/*\r\n", 1, true, {0, 0, 0}},
      {"416", "Content-Range: bytes */1000\r\n", 0, true, {0, 0, 0}},
      {"garbage", "Content-Range: bytes abc\r\n", 0, true, {0, 0, 0}},
      {"no total", "Content-Range: bytes 5-9\r\n", 0, true, {0, 0, 0}},
      {"not bytes", "Content-Range: items 1-2/3\r\n", 0, true, {0, 0, 0}},
      {"negative", "Content-Range: bytes -5-9/10\r\n", 0, true, {0, 0, 0}},
      {"reversed", "Content-Range: bytes 9-3/10\r\n", 0, true, {9, 3, 10}},
      {"overflowing", "Content-Range: bytes 0-99999999999999999999/1\r\n", 0, true, {0, 0, 0}},
      {"whole int64", "Content-Range: bytes 0-9223372036854775807/1\r\n", 0, true,
       {0, INT64_MAX, 1}},
      {"99 characters", "Content-Range: " + v99 + "\r\n", 100, true, {100, 199, 0}},
      {"100 characters", "Content-Range: " + v100 + "\r\n", 0, false, {}},
      {"negative length", "Content-Length: -5\r\n", 0, false, {}},
      {"19 digits", "Content-Length: 9223372036854775807\r\n", INT64_MAX, false, {}},
      {"19 digits too big", "Content-Length: 9999999999999999999\r\n", 0, false, {}},
      {"digits then junk", "Content-Length:  12abc\r\n", 12, false, {}},
      {"empty length", "Content-Length:\r\n", 0, false, {}},
  };
  for (const LengthCase& c : cases) {
    http_response r;
    // Only the "416" row is sent with status 416; the rest get 206.
    std::string status = std::string(c.label) == "416" ? "416" : "206";
    ASSERT_TRUE(feed(r, "HTTP/1.1 " + status + " X\r\n" + c.header_lines + "\r\n")) << c.label;
    ASSERT_TRUE(r.header_complete()) << c.label;
    EXPECT_EQ(r.content_length(), c.length) << c.label;
    ASSERT_EQ(r.range().has_value(), c.has_range) << c.label;
    if (c.has_range) {
      EXPECT_EQ(r.range()->first, c.range.first) << c.label;
      EXPECT_EQ(r.range()->last, c.range.last) << c.label;
      EXPECT_EQ(r.range()->total, c.range.total) << c.label;
    }
  }
}

TEST(HttpResponse, HeaderWithoutEndIsRefusedAndStopsGrowing) {
  http_response r;
  const std::string line = "X-Filler: " + std::string(100, 'x') + "\r\n";
  std::string sent = "HTTP/1.1 200 OK\r\n";
  ASSERT_TRUE(feed(r, sent));
  bool refused = false;
  // Lines of 112 bytes are added with no end of header. A feed is refused once the total passes
  // kHeaderWindow, so at most one line overshoots.
  while (sent.size() < 20 * 1024) {
    sent += line;
    if (!feed(r, line)) {
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_LE(sent.size(), http_response::kHeaderWindow + line.size());
  // After the refusal even a proper end of header is refused, the header stays incomplete, and no
  // body can be read.
  EXPECT_FALSE(feed(r, "\r\n\r\nbody"));
  EXPECT_FALSE(r.header_complete());
  int64_t offset, remaining;
  char buf[8];
  EXPECT_EQ(r.read_body(&offset, &remaining, buf, sizeof buf), 0u);
  EXPECT_EQ(offset, -1);
}

TEST(HttpResponse, HeaderEndingExactlyAtTheWindowEdge) {
  // The head is 20 bytes and the ending 4, so the filler makes the header exactly the given size.
  // A header of exactly kHeaderWindow bytes is taken, while one byte more is refused.
  for (size_t header_size : {size_t(http_response::kHeaderWindow), size_t(http_response::kHeaderWindow) + 1}) {
    const std::string head = "HTTP/1.1 200 OK\r\nX: ";
    const std::string header = head + std::string(header_size - head.size() - 4, 'v') + "\r\n\r\n";
    ASSERT_EQ(header.size(), header_size);
    http_response r;
    bool ok = feed(r, header + "body");
    EXPECT_EQ(ok, header_size <= http_response::kHeaderWindow) << header_size;
    EXPECT_EQ(r.header_complete(), ok) << header_size;
    if (ok) {
      EXPECT_EQ(read_all(r), "body");
    }
  }
}

}  // namespace
}  // namespace livepeer
