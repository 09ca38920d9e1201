#pragma once
// One live stream inside the local RTMP service: a short cache of recent media messages, the
// messages still waiting for their time, and the pacing that releases them at the stream's own
// rate to every subscribed player. Segments go in whole; each block becomes one message.
//
// Not owned: the handler it sends through, which outlives the cache.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtmp/amf_protocol_handler.h"
#include "net/config_parser.h"
#include "net/interfaces.h"
#include "net/stream_ids.h"

namespace livepeer {

class stream_cache {
 public:
  static constexpr int32_t kDefaultCacheCount = 30;
  static constexpr int32_t kDefaultCacheInterval = 20;  // seconds of media per segment

  stream_cache(const stream_ids& ids, I_amf_protocol_handler* handler);
  stream_cache(const stream_cache&) = delete;
  stream_cache& operator=(const stream_cache&) = delete;

  // False when the segment was dropped (it fails the checks).
  bool on_segment(const uint8_t* data, uint32_t size);
  void apply_config(const std::string& text);
  // One pacing pass; true when it delivered a message.
  bool step();

  void subscribe(conn_t c);
  void unsubscribe(conn_t c);
  bool subscribed(conn_t c) const { return subscribers_.count(c) != 0; }

  int idle_ms() const;
  int stream_stat() const;  // the backlog in milliseconds
  const stream_ids& ids() const { return ids_; }

  // For tests and diagnostics.
  int32_t cache_count() const { return cache_count_; }
  size_t cached() const { return cache_.size(); }
  size_t pending() const { return pending_.size(); }
  bool pacing() const { return pacing_; }
  bool media_seen() const { return media_seen_; }
  // The header of the newest pending message (an end-of-segment marker after a media segment).
  bool newest_pending_header(uint8_t out[12]) const;

 private:
  struct cached_message {
    bool replayed = false;
    uint8_t header[12] = {};
    std::optional<std::vector<uint8_t>> payload;  // none for an end-of-segment marker
  };
  struct subscriber {
    bool metadata_sent = false;
    bool cache_replayed = false;
  };

  uint64_t next_key();
  void keep_script(const uint8_t* data, uint32_t size, const std::vector<std::pair<const uint8_t*, uint32_t>>& blocks);
  void deliver(const cached_message& m);
  bool send(conn_t c, const cached_message& m, const uint8_t* header);

  uint32_t last_send_;
  stream_ids ids_;
  I_amf_protocol_handler* const handler_;  // not owned
  int64_t key_second_ = 0;
  uint32_t key_sequence_ = 0;
  std::map<uint64_t, cached_message> pending_;
  std::map<uint64_t, cached_message> cache_;
  int32_t cache_count_ = kDefaultCacheCount;
  std::vector<uint8_t> script_;  // the kept script segment
  bool has_metadata_ = false;    // its onMetaData block, when it has one
  uint8_t metadata_header_[12] = {};
  std::vector<uint8_t> metadata_;
  std::unique_ptr<C_config_parser> sections_;
  std::map<conn_t, subscriber> subscribers_;
  bool pacing_ = false;
  uint32_t base_ = 0;
  int64_t backlog_ = 0;
  bool media_seen_ = false;
  uint32_t idle_tick_;
};

// The blocks of a complete segment file, each [start, start + size) with size >= 12 and equal to
// 12 + its payload length. Empty optional when the file fails the whole-segment check or has a
// malformed block.
std::optional<std::vector<std::pair<const uint8_t*, uint32_t>>> segment_blocks(const uint8_t* data,
                                                                                uint32_t size);

}  // namespace livepeer
