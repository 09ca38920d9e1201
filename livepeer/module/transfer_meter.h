#pragma once
// The rate of data sent to peers, measured from the transfers themselves: each entry runs from
// the send of a data block to the peer's acknowledgement. Entries are made and completed by the
// peer side; the meter only reads and expires them.
#include <cstdint>
#include <map>

#include "peers/peer_id.h"

namespace livepeer {

struct upload_record {
  uint32_t start;  // tick of the send
  uint32_t end;    // tick of the acknowledgement; start - 1 while in flight
  int32_t bytes;
  peer_id peer;

  bool in_flight() const { return end == uint32_t(start - 1); }
};

// transfer id -> entry
using upload_records = std::map<uint64_t, upload_record>;

class transfer_meter {
 public:
  explicit transfer_meter(uint32_t window_ms) : window_(window_ms) {}

  // Drops finished entries older than the window, then answers the rate of the finished ones
  // (0 without any, the peak untouched) and raises the peak.
  uint32_t rate();

  upload_records& records() { return records_; }
  const upload_records& records() const { return records_; }
  uint32_t peak() const { return peak_; }
  uint32_t window() const { return window_; }

 private:
  upload_records records_;
  uint32_t window_;
  uint32_t peak_ = 0;
};

}  // namespace livepeer
