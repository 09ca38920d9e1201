#pragma once
// What a download job's scheduler asks of the index server: the resource record of a video, and
// the post of a record that the engine computed itself. `indexserver` is the engine's one client;
// tests put their own in its place.
#include <cstdint>
#include <string>

#include "base/rid.h"

// The MD5 digests of a video's segments, as the index server lists them: a count and up to 192
// digests of 16 bytes (entry i for segment i).
struct digest_block {
  static constexpr int kMaxDigests = 192;
  uint8_t count = 0;
  uint8_t digests[kMaxDigests][16] = {};
};

class index_client {
 public:
  // The record of the video at `address` (without its query). `out_rid` is set to the empty id
  // first; rid and digests are copied out once the index server has answered with a record. The
  // answer is the unknown-resource flag: 1 once the index server said it does not know the
  // video, 0 while the answer is pending or when it knows it.
  virtual uint8_t index_lookup(const std::string& address, rid& out_rid, digest_block& out) = 0;
  // Whether the request for `address` has ended: answered, or failed for good (a video whose
  // request failed stays without a record). A client that cannot tell says it has.
  virtual bool index_settled(const std::string&) { return true; }
  // Tells the index server about a video it did not know. Returns at once; the request runs on.
  virtual void post_add_resource(const rid& id, const digest_block& digests, uint64_t file_length,
                                 const std::string& address) = 0;

 protected:
  ~index_client() = default;
};
