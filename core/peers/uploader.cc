/*
 * Handles the uploader's four message types through a static dispatch table and serves pieces from
 * the cache stream. Upload peers live in a fixed array of 35 slots: free_ holds the unused slots,
 * and peers_ maps each id's first word to its slot. A query admits its asker, evicting a
 * long-attached high-ratio peer when the pool is full. Piece requests are answered from the
 * stream. Each tick drops silent peers, rebuilds ranking_ by reported ratio and adjusts priorities
 * from that ranking.
 */
#include "peers/uploader.h"

#include <cmath>
#include <cstring>

#include "base/stream.h"
#include "peers/node_context.h"

namespace {

// A wire float that is not finite counts as 0: NaN would break the ranking's order.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Priorities are clamped to 0 through 255: 1 lowered by 2 gives 0, and 255 raised by 1 stays 255.
void raise(upload_peer& p, int by) {
  const int v = int(p.priority) + by;
  p.priority = uint8_t(v > 255 ? 255 : (v < 0 ? 0 : v));
}

}  // namespace

uploader::uploader(node_context* node, stream* files)
    : files_(files), node_(node), pool_(new upload_peer[kMaxPeers]) {
  // The slots are pushed in reverse order, so the first admission takes slot 0 from the back.
  for (int i = kMaxPeers - 1; i >= 0; --i) free_.push_back(i);
}

uploader::~uploader() {
  guard g(this);
  peers_.clear();
  ranking_.clear();
}

const message_table<uploader>& uploader::table() {
  // The table is built once and shared by every uploader.
  static const message_table<uploader> t = [] {
    message_table<uploader> m;
    m.entries[peer_protocol::kQueryResource] = &uploader::on_query_resource;
    m.entries[peer_protocol::kPieceRequest] = &uploader::on_piece_request;
    m.entries[peer_protocol::kPeerLeave] = &uploader::on_peer_gone;
    m.entries[peer_protocol::kDownloadStop] = &uploader::on_peer_gone;
    return m;
  }();
  return t;
}

uint32_t uploader::now() const { return node_ ? node_->now() : 0; }

void uploader::uploader_dispatch(uint8_t type, const uint8_t* data, int length, uint32_t ip,
                                 uint16_t port) {
  guard g(this);
  // The handlers read current_, which is valid only inside this call and under this lock.
  table().dispatch(*this, current_, type, data, length, ip, port);
}

float uploader::upload_speed() {
  guard g(this);
  return upload_speed_;
}

size_t uploader::peer_count() {
  guard g(this);
  return peers_.size();
}

upload_peer* uploader::find(uint32_t id_word) {
  guard g(this);
  auto it = peers_.find(id_word);
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<uint32_t> uploader::ranking() {
  guard g(this);
  std::vector<uint32_t> out;
  for (const auto& entry : ranking_) out.push_back(entry.second);
  return out;
}

void uploader::on_query_resource() {
  query_resource_body query;
  if (!node_ || !decode_message(current_.data, current_.length, query)) return;
  upload_peer* known = find(query.asker.id_word());
  // A known peer asking from a different address gets no reply and keeps its admitted address.
  if (known && !known->sent_from(current_.ip, current_.port)) return;
  // The 64-bit offset is passed to the stream as a low word and a high word.
  const bool held = files_ && files_->has_data(query.resource, uint32_t(query.offset),
                                               uint32_t(query.offset >> 32));
  resource_reply_body reply;
  reply.resource = query.resource;
  reply.has = held && peers_.size() <= size_t(kMaxPeers);
  reply.holder = node_->self;
  reply.tick = query.tick;
  send_message(node_->socket, peer_protocol::kResourceReply, reply, current_.ip, current_.port);
  // The answer stays has = 1 when there is no room for the asker.
  if (reply.has) add_upload_peer(query.asker, current_.ip, current_.port);
}

bool uploader::add_upload_peer(const peer_info& info, uint32_t ip, uint16_t port) {
  const uint32_t word = info.id_word();
  upload_peer* p = find(word);
  if (!p) {
    // When the pool is full, a newcomer gets in only if an eviction succeeds.
    if (peers_.size() >= size_t(kMaxPeers) && !evict_upload_peer()) return false;
    if (free_.empty()) return false;
    p = &pool_[size_t(free_.back())];
    free_.pop_back();
    p->attach(node_);
    p->remote = info;
    peers_.emplace(word, p);
  }
  // The address and activity time are set only when both ip and port are nonzero.
  if (ip != 0 && port != 0) {
    p->last_activity = now();
    p->set_address(ip, port);
  }
  return true;
}

bool uploader::evict_upload_peer() {
  const uint32_t t = now();
  // Evictions happen at most once per 1000 ms; other attempts in that window fail.
  if (t - last_eviction_ < kEvictPeriodMs) return false;
  last_eviction_ = t;
  int walked = 0;
  // The walk goes from the highest ratio down through at most 5 ranked peers. Only a peer attached
  // more than 30000 ms ago is evicted: at t 40000, attach_tick 5000 qualifies.
  for (auto it = ranking_.rbegin(); it != ranking_.rend() && walked < kEvictWalk; ++it, ++walked) {
    upload_peer* p = find(it->second);
    if (!p || t - p->attach_tick <= kEvictAgeMs) continue;
    p->send_leave();
    remove_upload_peer(it->second);
    // remove_upload_peer leaves ranking_ alone, so the entry is erased here. std::next(it).base()
    // is the forward iterator to the same element.
    ranking_.erase(std::next(it).base());
    return true;
  }
  return false;
}

void uploader::remove_upload_peer(uint32_t id_word) {
  auto it = peers_.find(id_word);
  if (it == peers_.end()) return;
  // The slot index is the peer's offset in the array.
  free_.push_back(int(it->second - pool_.get()));
  peers_.erase(it);
}

void uploader::on_piece_request() {
  piece_request_body request;
  if (!decode_message(current_.data, current_.length, request)) return;
  // The sender is looked up by the first 4 bytes of its id, read little-endian, and must send from
  // its admitted address.
  upload_peer* p = find(orvo::DecodeFixed32LE(request.sender));
  if (!p || !p->sent_from(current_.ip, current_.port)) return;
  p->last_activity = now();
  p->progress = finite_or_zero(request.progress);
  p->ratio = finite_or_zero(request.ratio);
  if (!files_) return;
  uint8_t bytes[peer_protocol::kPieceSize];
  std::string name;
  // The decoder caps count at 2, so one request yields at most two pieces.
  for (int i = 0; i < request.count; ++i) {
    // Piece 3 starts at byte 3072. The product is 64-bit, so a large index does not overflow
    // before it is split into words.
    const uint64_t at = uint64_t(request.pieces[i]) * peer_protocol::kPieceSize;
    if (!files_->has_data(request.resource, uint32_t(at), uint32_t(at >> 32))) continue;
    int32_t got = 0;
    name.clear();
    files_->read(name, request.resource, at, bytes, peer_protocol::kPieceSize, got);
    if (got > 0)
      send_piece(*p, request.pieces[i], bytes, got, request.resource, request.sequence,
                 request.tick);
  }
}

void uploader::send_piece(upload_peer& p, uint32_t index, const uint8_t* bytes, int32_t length,
                          const rid& resource, uint32_t sequence, uint32_t tick) {
  // A stream that reports more than 1024 bytes is cut to one piece.
  if (length > int32_t(peer_protocol::kPieceSize)) length = int32_t(peer_protocol::kPieceSize);
  piece_data_body piece;
  piece.resource = resource;
  std::memcpy(piece.sender, node_->self.node_id, 16);
  piece.sequence = sequence;
  piece.tick = tick;
  piece.priority = p.priority;
  piece.index = index;
  piece.length = uint16_t(length);
  std::memcpy(piece.data, bytes, size_t(length));
  send_message(node_->socket, peer_protocol::kPieceData, piece, p.ip, p.port);
  const uint32_t t = now();
  p.last_activity = t;
  // The meter counts the piece whatever send_message returned.
  p.meter.push(uint32_t(length), t);
}

void uploader::on_peer_gone() {
  id_body gone;
  if (!decode_message(current_.data, current_.length, gone)) return;
  const uint32_t word = orvo::DecodeFixed32LE(gone.id);
  upload_peer* p = find(word);
  // peer_leave and download_stop both land here, and each takes effect only from the peer's
  // admitted address.
  if (p && p->sent_from(current_.ip, current_.port)) remove_upload_peer(word);
}

void uploader::uploader_tick(uint32_t tick) {
  guard g(this);
  rank(tick);
  prioritize();
}

void uploader::rank(uint32_t tick) {
  ranking_.clear();
  // upload_speed_ is reset and summed only on ticks that are exact multiples of 1000.
  const bool second = tick % 1000 == 0;
  if (second) upload_speed_ = 0.0f;
  for (auto it = peers_.begin(); it != peers_.end();) {
    upload_peer& p = *it->second;
    // The unsigned difference handles the wrap. A peer silent for more than 5000 ms gets
    // upload_stop, and its slot is freed here directly.
    if (tick - p.last_activity > kSilenceMs) {
      p.send_leave();
      free_.push_back(int(it->second - pool_.get()));
      it = peers_.erase(it);
      continue;
    }
    p.meter.update(tick);
    if (second) upload_speed_ += p.meter.rate();
    // One peer per ratio: the one attached first.
    auto ranked = ranking_.find(p.ratio);
    if (ranked == ranking_.end()) {
      ranking_.emplace(p.ratio, it->first);
    } else {
      upload_peer* other = peers_.at(ranked->second);
      if (tick - other->attach_tick < tick - p.attach_tick) ranked->second = it->first;
    }
    ++it;
  }
}

// The peers are walked in ascending ratio. An incomplete peer gains 1, and the highest-ratio later
// peer with nonzero priority loses 2; after a complete peer, the next incomplete one gains 1.
// Example: priorities 0, 0, 3 and progress 50, 100, 50 end as 1, 0, 3.
void uploader::prioritize() {
  std::vector<upload_peer*> ranked;
  for (const auto& entry : ranking_) ranked.push_back(peers_.at(entry.second));
  if (ranked.size() == 1) {
    raise(*ranked[0], 1);
    return;
  }
  const size_t n = ranked.size();
  for (size_t i = 0; i < n; ++i) {
    upload_peer& p = *ranked[i];
    if (p.progress < 100.0f) {
      raise(p, 1);
      for (size_t j = n - 1; j > i; --j) {
        if (ranked[j]->priority != 0) {
          raise(*ranked[j], -2);
          break;
        }
      }
    } else {
      for (size_t j = i + 1; j < n; ++j) {
        if (ranked[j]->progress < 100.0f) {
          raise(*ranked[j], 1);
          break;
        }
      }
    }
  }
}
