/*
 * Splits each segment file into one message per block and releases media messages at the stream's
 * own rate. on_segment keeps a segment whose first block is not media as the script, with its
 * onMetaData block. Otherwise its blocks go straight into the replay cache or into pending, and
 * pending is ended with a marker carrying the unspent time budget. step, called repeatedly,
 * delivers each pending message whose delta has elapsed since base_ to every subscriber, then
 * moves it into the cache, which is trimmed to cache_count_. Both maps are keyed by next_key, so
 * map order is arrival order.
 */
#include "rtmp/stream_cache.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "rtmp/amf_value.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "module/segment_format.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

constexpr uint8_t kEndOfSegment = 9;
constexpr uint8_t kScriptData = 18;
const uint8_t kNoBytes[1] = {0};  // the payload pointer of an empty message

bool is_media(uint8_t type) { return type == 8 || type == 9 || type == 22; }
// The 24-bit big-endian field at header bytes 1..3 is the time delta that pacing, budgets and the
// backlog all use.
uint32_t delta_of(const uint8_t* header) { return orvo::DecodeFixed24BE(header + 1); }

}  // namespace

std::optional<std::vector<std::pair<const uint8_t*, uint32_t>>> segment_blocks(const uint8_t* data,
                                                                                uint32_t size) {
  segment_table table;
  if (!data || !check_segment(data, size) ||
      read_segment_table(data, size, &table) != table_status::ok)
    return std::nullopt;
  // The whole-segment check covers the table, not the blocks: the service reads each block's
  // 12-byte header and as many payload bytes as that header says.
  std::vector<std::pair<const uint8_t*, uint32_t>> blocks;
  for (int32_t i = 0; i < table.n; ++i) {
    const uint8_t* block = data + table.block_start(i);
    const uint32_t block_size = uint32_t(table.block_size(i));
    // A table size of 112 passes only when bytes 4..6 hold 100; any one bad block rejects the
    // whole segment.
    if (block_size < kSegmentBlockHeader ||
        orvo::DecodeFixed24BE(block + 4) + kSegmentBlockHeader != block_size)
      return std::nullopt;
    blocks.emplace_back(block, block_size);
  }
  return blocks;
}

stream_cache::stream_cache(const stream_ids& ids, I_amf_protocol_handler* handler)
    : last_send_(platform::GetTickCount()), ids_(ids), handler_(handler),
      sections_(std::make_unique<C_config_parser>()), idle_tick_(last_send_) {}

// The second goes in the high 32 bits and the sequence in the low 32, so later keys always sort
// after earlier ones.
uint64_t stream_cache::next_key() {
  // Keys never go back, even when the wall clock does: a second that is not newer keeps the
  // current one and its count.
  const int64_t now = platform::unix_time();
  if (now > key_second_) {
    key_second_ = now;
    key_sequence_ = 0;
  } else if (key_sequence_ == UINT32_MAX) {
    ++key_second_;
    key_sequence_ = 0;
  } else {
    ++key_sequence_;
  }
  return (uint64_t(key_second_) << 32) + key_sequence_;
}

void stream_cache::apply_config(const std::string& text) {
  // The old sections stay in place until the new text has been parsed in full. A missing section
  // or key keeps the current cache_count_.
  auto parsed = std::make_unique<C_config_parser>();
  parsed->parse(uint32_t(std::min<size_t>(text.size(), UINT32_MAX)), text.data());
  sections_ = std::move(parsed);
  if (const C_config_session* s = sections_->get_section("amf_service"))
    cache_count_ = s->get_int("cache_count", cache_count_);
}

void stream_cache::keep_script(const uint8_t* data, uint32_t size,
                               const std::vector<std::pair<const uint8_t*, uint32_t>>& blocks) {
  script_.assign(data, data + size);
  // Earlier metadata is dropped first, so a script segment without onMetaData leaves has_metadata_
  // false.
  has_metadata_ = false;
  metadata_.clear();
  for (const auto& [block, block_size] : blocks) {
    // Byte 7 of a block header is its type; only the first script-data block named onMetaData is
    // kept.
    if (block[7] != kScriptData) continue;
    std::unique_ptr<amf_invoke> inv = decode_amf_invoke(block + 12, block_size - 12);
    if (!inv || inv->name != "onMetaData") continue;
    has_metadata_ = true;
    std::memcpy(metadata_header_, block, 12);
    metadata_.assign(block + 12, block + block_size);
    break;
  }
}

bool stream_cache::on_segment(const uint8_t* data, uint32_t size) {
  auto blocks = segment_blocks(data, size);
  if (!blocks) return false;
  // An empty segment, or one whose first block is not a media type, replaces the kept script
  // instead of being paced.
  if (blocks->empty() || !is_media(blocks->front().first[7])) {
    keep_script(data, size, *blocks);
    return true;
  }

  int32_t interval = kDefaultCacheInterval;
  if (const C_config_session* s = sections_->get_section("global_config"))
    interval = s->get_int("cache_interval", interval);
  // The budget is in milliseconds: the default interval of 20 gives 20000.
  int64_t budget = int64_t(interval) * 1000;
  // cache_count_ only grows: an 80-block segment raises it to at least 40.
  cache_count_ = std::max<int32_t>(cache_count_, int32_t(blocks->size() / 2));

  int64_t pending_sum = 0;
  for (const auto& [block, block_size] : *blocks) {
    cached_message m;
    std::memcpy(m.header, block, 12);
    m.payload.emplace(block + 12, block + block_size);
    const uint32_t delta = delta_of(m.header);
    // Once anything is pending, every later block queues behind it to keep order. Only while
    // pending is empty and the cache has room does a block go straight to the cache, spending
    // budget.
    if (!pending_.empty() || int64_t(cache_.size()) >= cache_count_) {
      pending_.emplace(next_key(), std::move(m));
      backlog_ += delta;
      pending_sum += delta;
    } else {
      cache_.emplace(next_key(), std::move(m));  // due already; sent to nobody now
      budget -= delta;
    }
  }
  if (pending_.empty()) return true;

  // The marker stretches the segment to exactly its budget of wall-clock time.
  const int32_t x = int32_t(std::clamp<int64_t>(budget - pending_sum, INT32_MIN, INT32_MAX));
  cached_message marker;
  // The marker has no payload. It holds x in the 24-bit delta field, which step waits on, and as a
  // 32-bit value in bytes 8..11, which step reads as signed.
  orvo::EncodeFixed24BE(marker.header + 1, uint32_t(x));
  marker.header[7] = kEndOfSegment;
  orvo::EncodeFixed32LE(marker.header + 8, uint32_t(x));
  pending_.emplace(next_key(), std::move(marker));
  if (!media_seen_) {
    media_seen_ = true;
    // Idle time is counted from the first media segment instead of from construction.
    idle_tick_ = platform::GetTickCount();
  }
  return true;
}

bool stream_cache::step() {
  if (pending_.empty()) {
    pacing_ = false;
    // With nothing pending, pacing restarts from scratch on the next segment.
    backlog_ = 0;
    return false;
  }
  const uint32_t now = platform::GetTickCount();
  if (!pacing_) {
    pacing_ = true;
    // The first pass only fixes base_; delivery begins on a later call.
    base_ = now;
    return false;
  }
  uint32_t elapsed = now - base_;
  // The unsigned difference wraps to a huge value when base_ is after now, for example after a
  // negative marker.
  if (elapsed > 0x40000000u) return false;  // the base lies ahead

  bool delivered = false;
  while (!pending_.empty()) {
    auto it = pending_.begin();
    cached_message& m = it->second;
    if (!m.payload) {
      // A marker shifts base_ by its signed value and ends the pass, so the messages after it wait
      // from the new base.
      base_ += uint32_t(int32_t(orvo::DecodeFixed32LE(m.header + 8)));
      pending_.erase(it);
      break;
    }
    const uint32_t delta = delta_of(m.header);
    // Messages are released strictly in key order; one that is not due yet holds back all later
    // ones.
    if (elapsed < delta) break;
    deliver(m);
    delivered = true;
    // The node, key and payload move into the cache without a copy.
    cache_.insert(pending_.extract(it));
    // base_ advances by the delta only as far as backlog_ allows, while elapsed drops by the full
    // delta. With delta 40 and backlog 30, base_ gains 30 and backlog_ becomes 0.
    const int64_t c = std::min<int64_t>(delta, backlog_);
    base_ += uint32_t(c);
    backlog_ -= c;
    elapsed -= delta;
  }
  if (delivered) {
    const uint32_t since = now - last_send_;
    if (since > 1000) platform::out_printf("%s broadcast use %d\n", ids_.stream_id.c_str(), int(since));
    last_send_ = now;
  }
  while (!cache_.empty() && int64_t(cache_.size()) > cache_count_) cache_.erase(cache_.begin());
  return delivered;
}

bool stream_cache::send(conn_t c, const cached_message& m, const uint8_t* header) {
  // An empty or absent payload is passed as a non-null one-byte array.
  const uint8_t* payload = m.payload && !m.payload->empty() ? m.payload->data() : kNoBytes;
  return handler_->on_protocol_event(c, payload, header, 0);
}

void stream_cache::deliver(const cached_message& m) {
  // By id, looked up again each time: the handler may drop a player while we send.
  std::vector<conn_t> ids;
  ids.reserve(subscribers_.size());
  for (const auto& s : subscribers_) ids.push_back(s.first);
  for (conn_t c : ids) {
    auto sub = subscribers_.find(c);
    if (sub == subscribers_.end()) continue;
    if (!sub->second.metadata_sent && has_metadata_) {
      // The metadata goes out twice under the stored header: first with a null payload, then with
      // its bytes.
      handler_->on_protocol_event(c, nullptr, metadata_header_, 0);
      const uint8_t* payload = metadata_.empty() ? kNoBytes : metadata_.data();
      handler_->on_protocol_event(c, payload, metadata_header_, 0);
      sub = subscribers_.find(c);
      if (sub == subscribers_.end()) continue;
      sub->second.metadata_sent = true;
    }
    if (!sub->second.cache_replayed) {
      // Each cached message is replayed once in its life: later players get only what was
      // cached since.
      bool first = true;
      for (auto& [key, cached] : cache_) {
        // The replayed flag belongs to the cached message, not to the player, so a second player
        // skips entries already replayed to the first.
        if (cached.replayed) continue;
        cached.replayed = true;
        if (first) {
          uint8_t header[12];
          std::memcpy(header, cached.header, 12);
          // Only the first replayed message goes out with delta zero; the rest keep their own
          // deltas.
          header[1] = header[2] = header[3] = 0;
          send(c, cached, header);
          first = false;
        } else {
          send(c, cached, cached.header);
        }
      }
      sub = subscribers_.find(c);
      if (sub == subscribers_.end()) continue;
      sub->second.cache_replayed = true;
    }
    send(c, m, m.header);
  }
}

void stream_cache::subscribe(conn_t c) { subscribers_.emplace(c, subscriber{}); }

void stream_cache::unsubscribe(conn_t c) {
  // Idle time restarts only when a subscribed player leaves and none remain.
  if (subscribers_.erase(c) && subscribers_.empty()) idle_tick_ = platform::GetTickCount();
}

int stream_cache::idle_ms() const {
  if (!subscribers_.empty()) return 0;
  // The unsigned tick difference also survives counter wraparound, and it is clamped to fit an
  // int.
  return int(std::min<uint32_t>(platform::GetTickCount() - idle_tick_, INT_MAX));
}

bool stream_cache::newest_pending_header(uint8_t out[12]) const {
  if (pending_.empty()) return false;
  // rbegin holds the highest key, which is the newest pending message.
  std::memcpy(out, pending_.rbegin()->second.header, 12);
  return true;
}

int stream_cache::stream_stat() const { return int(std::clamp<int64_t>(backlog_, 0, INT_MAX)); }

}  // namespace livepeer
