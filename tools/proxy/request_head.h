#pragma once
// The proxy's reading of a player's request head: the absolute address exactly as sent and the
// byte offset the player asks for.
#include <cstddef>
#include <string>
#include <string_view>

namespace proxy_stand_in {

constexpr size_t kMaxHead = 8192;

// Where the head ends in what has arrived so far: the offset just past the blank line, or 0
// while it is incomplete.
size_t head_end(std::string_view received);

struct request {
  std::string url;  // "http://..." as in the request line, query included
  int offset = 0;
};

// A GET with an absolute "http://" address. The offset comes from "Range: bytes=N-" or
// "bytes=N-M" (N), else from the first "start=" parameter of the query, else 0; N must be a
// decimal in 0..2147483647. False for anything else (other methods, relative or other-scheme
// targets, suffix or multi-part ranges, bad numbers).
bool parse_request_head(std::string_view head, request& out);

}  // namespace proxy_stand_in
