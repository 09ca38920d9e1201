// The download engine's readers of outside bytes in its HTTP requests: the response head and the
// address split (a redirect's "Location" is split as an address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http_head.h"
#include "net/url_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  http_head head = parse_http_head(text, size);
  if (head.head_size > size) abort();
  if (head.body_offset != http_head::npos && (!head.complete || head.body_offset > size)) abort();
  if (head.status < 0 || head.status > 999) abort();
  if (head.has_location) {
    url_parts location;
    url_split(head.location, location);
  }
  url_parts parts;
  if (url_split(std::string_view(text, size), parts)) {
    if (parts.host.empty() || parts.host.size() > kMaxUrlPart) abort();
    if (parts.path.size() < 2 || parts.path.size() > kMaxUrlPart) abort();
    if (parts.port == 0) abort();
  }
  return 0;
}
