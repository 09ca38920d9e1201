#pragma once
// The runtime record of a live stream: 206 packed little-endian bytes that the stream's download
// module fills, the control port prints ("query_state") and the log-server client sends as is.
// Fields are read and written at their offsets; the record is never copied as a struct of
// numbers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/coding.h"

namespace livepeer {

struct runtime_info {
  static constexpr size_t kSize = 206;
  static constexpr uint16_t kRecordVersion = 3;

  // Offsets of the fields.
  enum : size_t {
    kOwnRecord = 0,  // 30-byte peer record
    kProgramId = 30,  // 32 bytes, zero-filled
    kStreamId = 62,   // 32 bytes, zero-filled
    kRuntimeInfoVersion = 94,  // u16; with core_version the u32 word printed as "0x%X"
    kCoreVersion = 96,         // u16
    kFirstAnswerTick = 98,
    kStartTimes = 102,
    kPlayTimes = 106,
    kLocalPeers = 110,
    kOnlineUsers = 114,
    kActivePeers = 118,
    kLanPeers = 122,
    kAllFinishedFiles = 126,
    kHttpFinishedFiles = 130,
    kP2pFinishedFiles = 134,
    kUnDownFiles = 138,
    kP2pUpSize = 142,    // u64, unaligned
    kP2pDownSize = 150,  // u64
    kHttpDownSize = 158, // u64
    kMaxHttpBw = 166,
    kMaxP2pDownBw = 170,
    kMaxP2pUpBw = 174,
    kCurrHttpBw = 178,
    kCurrP2pDownBw = 182,
    kCurrP2pUpBw = 186,
    kCurrHttpTask = 190,
    kCurrPeerTask = 194,
    kPlayBufferTimes = 198,
    kPlayStopTimes = 202,
  };

  uint8_t bytes[kSize];

  void clear();

  uint16_t get16(size_t off) const { return orvo::DecodeFixed16LE(bytes + off); }
  uint32_t get32(size_t off) const { return orvo::DecodeFixed32LE(bytes + off); }
  uint64_t get64(size_t off) const { return orvo::DecodeFixed64LE(bytes + off); }
  void set16(size_t off, uint16_t v) { orvo::EncodeFixed16LE(bytes + off, v); }
  void set32(size_t off, uint32_t v) { orvo::EncodeFixed32LE(bytes + off, v); }
  void set64(size_t off, uint64_t v) { orvo::EncodeFixed64LE(bytes + off, v); }

#define LIVEPEER_RUNTIME_FIELD(name, bits, off)                            \
  uint##bits##_t name() const { return get##bits(off); }                   \
  void set_##name(uint##bits##_t v) { set##bits(off, v); }
  LIVEPEER_RUNTIME_FIELD(runtime_info_version, 16, kRuntimeInfoVersion)
  LIVEPEER_RUNTIME_FIELD(core_version, 16, kCoreVersion)
  LIVEPEER_RUNTIME_FIELD(first_answer_tick, 32, kFirstAnswerTick)
  LIVEPEER_RUNTIME_FIELD(start_times, 32, kStartTimes)
  LIVEPEER_RUNTIME_FIELD(play_times, 32, kPlayTimes)
  LIVEPEER_RUNTIME_FIELD(local_peers, 32, kLocalPeers)
  LIVEPEER_RUNTIME_FIELD(online_users, 32, kOnlineUsers)
  LIVEPEER_RUNTIME_FIELD(active_peers, 32, kActivePeers)
  LIVEPEER_RUNTIME_FIELD(lan_peers, 32, kLanPeers)
  LIVEPEER_RUNTIME_FIELD(all_finished_files, 32, kAllFinishedFiles)
  LIVEPEER_RUNTIME_FIELD(http_finished_files, 32, kHttpFinishedFiles)
  LIVEPEER_RUNTIME_FIELD(p2p_finished_files, 32, kP2pFinishedFiles)
  LIVEPEER_RUNTIME_FIELD(un_down_files, 32, kUnDownFiles)
  LIVEPEER_RUNTIME_FIELD(p2p_up_size, 64, kP2pUpSize)
  LIVEPEER_RUNTIME_FIELD(p2p_down_size, 64, kP2pDownSize)
  LIVEPEER_RUNTIME_FIELD(http_down_size, 64, kHttpDownSize)
  LIVEPEER_RUNTIME_FIELD(max_http_bw, 32, kMaxHttpBw)
  LIVEPEER_RUNTIME_FIELD(max_p2p_down_bw, 32, kMaxP2pDownBw)
  LIVEPEER_RUNTIME_FIELD(max_p2p_up_bw, 32, kMaxP2pUpBw)
  LIVEPEER_RUNTIME_FIELD(curr_http_bw, 32, kCurrHttpBw)
  LIVEPEER_RUNTIME_FIELD(curr_p2p_down_bw, 32, kCurrP2pDownBw)
  LIVEPEER_RUNTIME_FIELD(curr_p2p_up_bw, 32, kCurrP2pUpBw)
  LIVEPEER_RUNTIME_FIELD(curr_http_task, 32, kCurrHttpTask)
  LIVEPEER_RUNTIME_FIELD(curr_peer_task, 32, kCurrPeerTask)
  LIVEPEER_RUNTIME_FIELD(play_buffer_times, 32, kPlayBufferTimes)
  LIVEPEER_RUNTIME_FIELD(play_stop_times, 32, kPlayStopTimes)
#undef LIVEPEER_RUNTIME_FIELD
};
static_assert(sizeof(runtime_info) == runtime_info::kSize, "the runtime record is 206 packed bytes");

// What a module's runtime fill produces: the record (cleared by the caller), the completion bits
// of the listed segments (bit i mod 32 for segment i) and the number of listed segments.
struct runtime_output {
  runtime_info* record = nullptr;
  uint32_t bitmap = 0;
  uint32_t count = 0;
};

// The runtime pages of "query_state".
enum class runtime_page_format { xml, html };

// "1"/"0" per listed segment, joined by "-"; empty for no segment.
std::string runtime_bitmap_text(uint32_t bitmap, uint32_t count);
// The XML or HTML page of a filled output. The record must not be null.
std::string format_runtime_page(const runtime_output& out, runtime_page_format format);

}  // namespace livepeer
