/*
 * Checks three helpers in table form: movie_key and the cache name source for many address shapes,
 * flv_head_length on crafted first bytes, and answer_header's exact bytes, including lengths past
 * 32 bits.
 */
#include <gtest/gtest.h>

#include <string>

#include "movie.h"
#include "shared/cache_name.h"

namespace {

TEST(MovieKey, KeyAndCacheNameTable) {
  struct {
    const char* address;
    const char* key;
    const char* hashed;  // what the cache file name digests
  } cases[] = {
      {"scheme://h/x/a.flv?k=1", "scheme://h/a.flv", "/x/a.flv"},
      {"scheme://h/y/a.flv", "scheme://h/a.flv", "/y/a.flv"},
      {"scheme://host/c.flv", "scheme://host/c.flv", "/host/c.flv"},
      {"http://h:8080/d/e/a.flv?start=9", "http://h:8080/a.flv", "/e/a.flv"},
      {"http://h:8080/a.flv", "http://h:8080/a.flv", "/h:8080/a.flv"},
      // The key cuts at the first "?", the name at the last.
      {"http://h/d/a.flv?x=1?y=2", "http://h/a.flv", "/d/a.flv?x=1"},
      {"http://h/d/a.flv?u=/p/q.flv", "http://h/a.flv", "/d/a.flv"},
      // Without "://" the head is the whole text.
      {"h/x/a.flv", "h/x/a.flv/a.flv", "/x/a.flv"},
      {"a.flv?x", "a.flv", "a.flv"},
      {"http://host", "http://host/host", "//host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(movie_key(c.address), c.key) << c.address;
    EXPECT_EQ(orvo::cache_name_source(c.address), c.hashed) << c.address;
  }
  // Two addresses can share one movie key yet get different cache file names, because the hashed
  // source keeps the parent folder.
  EXPECT_EQ(movie_key("scheme://h/x/a.flv?k=1"), movie_key("scheme://h/y/a.flv"));
  EXPECT_NE(orvo::cache_file_name("scheme://h/x/a.flv?k=1"), orvo::cache_file_name("scheme://h/y/a.flv"));
}

// Builds a byte string from ints, so the tables can hold zero bytes and values above 127.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// A script tag type byte at offset 13 with a 24-bit size, such as 0x00012c (300), gives 23 + 300.
// Any other tag gives 13. The result never exceeds the given size, and input shorter than 17 bytes
// counts no script tag.
TEST(FlvHeadLength, DecisionTable) {
  std::string header = bytes({'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0});
  struct {
    std::string first;
    uint64_t size;
    uint32_t head;
  } cases[] = {
      {header + bytes({0x12, 0, 1, 0x2c}), 100000, 23 + 300},
      {header + bytes({0x12, 0, 0, 0}), 100000, 23},
      {header + bytes({0x09, 0, 1, 0x2c}), 100000, 13},
      {header + bytes({0x12, 0xff, 0xff, 0xff}), 100000, 100000},  // capped at the size
      {header + bytes({0x12, 0xff, 0xff, 0xff}), 1ull << 40, 23 + 0xffffff},
      {header + bytes({0x12, 0, 1}), 16, 13},   // shorter than 17: no script tag counted
      {header, 13, 13},
      {bytes({'F', 'L', 'V'}), 3, 3},
      {std::string(17, '\0'), 100, 13},        // not FLV at all
  };
  for (const auto& c : cases)
    EXPECT_EQ(flv_head_length(reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size(), c.size), c.head);
}

// The length is printed as a whole unsigned number, so 3000000000 and 5000000000 appear unchanged
// and not as negative 32-bit values.
TEST(AnswerHeader, ExactBytes) {
  EXPECT_EQ(answer_header(123456),
            "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
            "Content-Length: 123456\r\nDate: Wed, 22 Apr 2009 01:34:59 GMT\r\n"
            "Content-Type: video/x-flv\r\nServer: nginx/0.7.60\r\n"
            "Last-Modified: Mon, 23 Feb 2009 05:07:11 GMT\r\nCache-Control: no-cache\r\n"
            "Accept-Ranges: bytes\r\n\r\n");
  // From 2 GiB on the length stays positive and whole.
  EXPECT_NE(answer_header(3000000000ull).find("Content-Length: 3000000000\r\n"), std::string::npos);
  EXPECT_NE(answer_header(5000000000ull).find("Content-Length: 5000000000\r\n"), std::string::npos);
}

}  // namespace
