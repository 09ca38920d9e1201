// A response fed in pieces at split points chosen by the input, with body reads in between.
// Checks that the reader never hands out more than it announced and never buffers without bound.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/http_response.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first bytes choose piece sizes (1..64, cycled) and how often the body is read.
  const uint8_t plan_len = data[0] % 8 + 1;
  if (size < 1u + plan_len) return 0;
  const uint8_t* plan = data + 1;
  const uint8_t* p = data + 1 + plan_len;
  size_t left = size - 1 - plan_len;

  livepeer::http_response r;
  std::vector<uint8_t> out(256);
  int64_t handed_out = 0;
  for (size_t step = 0; left > 0; ++step) {
    uint8_t choice = plan[step % plan_len];
    size_t piece = choice % 64 + 1;
    if (piece > left) piece = left;
    bool was_complete = r.header_complete();
    r.feed(p, uint32_t(piece));
    p += piece;
    left -= piece;

    check(!was_complete || r.header_complete());
    if (!r.header_complete()) {
      check(r.buffered() == 0);
    } else if (r.content_length() > 0) {
      check(r.received() <= r.content_length());
    }
    if (choice & 0x80) {
      int64_t offset = 0, remaining = 0;
      uint32_t n = r.read_body(&offset, &remaining, out.data(), uint32_t(choice % 200));
      if (r.header_complete()) {
        check(offset == handed_out);
        handed_out += n;
        if (r.content_length() > 0) check(remaining == r.content_length() - handed_out);
      } else {
        check(n == 0 && offset == -1 && remaining == -1);
      }
    }
  }
  if (r.header_complete()) {
    check(r.header_text().size() <= livepeer::http_response::kHeaderWindow);
    (void)r.header("Content-Length");
  }
  return 0;
}
