// The proxy stand-in's reading of a player's request head: where it ends, the address and the
// byte offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t end = proxy_stand_in::head_end(text);
  if (end > size) abort();
  proxy_stand_in::request r;
  if (proxy_stand_in::parse_request_head(end ? text.substr(0, end) : text, r)) {
    if (r.url.size() < 8 || r.url.size() > size) abort();
    if ((r.url[0] | 0x20) != 'h' || r.url.find("://") != 4) abort();
    if (r.offset < 0) abort();
    if (r.url.find_first_of(" \r\n") != std::string_view::npos) abort();
  }
  return 0;
}
