// The download engine's readers of index-server and name-server answers: the tracker list, the
// resource record and the alternate addresses. One input goes through all three.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "index/resource_policy.h"
#include "index/tracker_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  tracker_table trackers;
  if (parse_tracker_body(body, trackers) && trackers.count > tracker_table::kMaxTrackers) abort();

  resource_record record;
  if (parse_resource_body(body, record)) {
    if (record.done && record.unknown) abort();
    if (record.digests.count > digest_block::kMaxDigests) abort();
    // Every digest came from 32 characters of the body.
    if (size_t(record.digests.count) * 32 > size) abort();
  }

  std::string alternates[3];
  split_alternates(body, alternates);
  size_t total = 0;
  for (const auto& a : alternates) total += a.size();
  if (total > size) abort();
  return 0;
}
