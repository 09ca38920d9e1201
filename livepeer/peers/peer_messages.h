#pragma once
// Peer messages the download module sends as type-0 frames: {0, u32 LE frame length, payload}.
#include <cstdint>
#include <vector>

namespace livepeer {

// Message 2: a segment is now held whole {start frame, total size, block count}.
std::vector<uint8_t> encode_segment_have(int64_t start_frame, int32_t total, int32_t blocks);
// Message 4: a segment was dropped.
std::vector<uint8_t> encode_segment_drop(int64_t start_frame);
// Message 9: ask for up to `max` more peers.
std::vector<uint8_t> encode_peer_query(uint8_t max);

}  // namespace livepeer
