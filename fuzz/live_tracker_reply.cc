// Any bytes as the body of a tracker's reply, read by the reply parse. Checks that the records it
// finds lie inside the bytes and that the keys are found in their order only.
#include <cstdint>
#include <cstdlib>

#include "peers/tracker.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using livepeer::tracker_reply;
  const tracker_reply r = livepeer::parse_tracker_reply(data, size);
  // Each key is looked for only once the one before it was found.
  check(((r.found + 1) & r.found) == 0);
  if (r.has_records) {
    check(r.found & tracker_reply::kPeers);
    check(r.records <= size);
    check(uint64_t(r.count) * 30 <= size - r.records);
    // Every record byte is read, so a record outside the input shows.
    uint8_t sum = 0;
    for (size_t i = 0; i < size_t(r.count) * 30; ++i) sum ^= data[r.records + i];
    (void)sum;
  }
  return 0;
}
