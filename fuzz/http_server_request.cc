// The control port's request parser over arbitrary bytes, parsed whole and as growing prefixes
// the way a connection receives them.
#include <cstdint>
#include <cstdlib>

#include "net/http_server_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  livepeer::http_server_request r;
  const int32_t state = r.parse(data, uint32_t(size));
  if (state == livepeer::http_server_request::kComplete) {
    if (r.header_length() < 4 || r.header_length() > size) abort();
  } else if (state != livepeer::http_server_request::kIncomplete) {
    abort();
  }
  // A prefix is never complete when the whole is not.
  for (size_t cut = size / 2; cut < size; cut += (size - cut + 1) / 2) {
    if (r.parse(data, uint32_t(cut)) == livepeer::http_server_request::kComplete &&
        state != livepeer::http_server_request::kComplete)
      abort();
  }
  r.reset();
  return 0;
}
