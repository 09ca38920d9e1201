#pragma once
// The head of an HTTP response as the engine reads it: the status, "Content-Length: ",
// "Content-Range: " (for 206) and "Location: ". Names are matched case-sensitively at the start of
// a header line; every search stays inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <string>

struct http_head {
  static constexpr size_t npos = size_t(-1);

  bool complete = false;  // CRLF CRLF was found
  size_t head_size = 0;   // bytes up to and including CRLF CRLF; all bytes when not complete
  int status = 0;         // the three digits after the first space; 0 when there are none
  bool has_content_length = false;
  uint64_t content_length = 0;  // 0 when absent or not a decimal that fits 64 bits
  uint64_t total_length = 0;    // 200: the content length; 206: the number after "/" in the range
  bool has_range_start = false;  // "Content-Range: bytes <first>-..." of any status
  uint64_t range_start = 0;
  bool has_location = false;
  std::string location;
  size_t body_offset = npos;  // where the body starts: only for a complete head and a length != 0
};

http_head parse_http_head(const char* data, size_t size);

// The offset just past the first CRLF CRLF, or 0 when there is none.
size_t http_head_end(const char* data, size_t size);
