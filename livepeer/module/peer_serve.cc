// The download module's side of the peer messages: what each peer holds, the answers to its data
// requests out of segment storage, its acknowledgements, and the exchange of peer lists. The
// module asks peers for no data itself, so data answers and blocks that reach it match nothing.
//
// A handler that returns false refuses the message, and the session then closes the peer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "module/download_module.h"
#include "module/storage.h"
#include "net/net_helpers.h"
#include "peers/peer_messages.h"
#include "platform/log.h"

namespace livepeer {
namespace {

constexpr char kQueryPeer[] = "query_peer";

// Bits n and above of the last byte are no blocks: cleared, and the rest counted.
void settle(segment_bitmap& b) {
  if (b.bit_count % 8 != 0 && !b.bytes.empty())
    b.bytes.back() &= uint8_t((1u << (b.bit_count % 8)) - 1);
  b.set_count = 0;
  for (uint8_t byte : b.bytes) b.set_count += __builtin_popcount(byte);
}

bool sane_count(int32_t blocks) {
  return blocks >= 0 && blocks <= C_download_module::kMaxBitmapBits;
}

}  // namespace

bool C_download_module::on_message(peer_context* ctx, const uint8_t* p, uint32_t n) {
  if (!ctx || !p || n == 0) return false;
  switch (p[0]) {
    case kBlockHave:
      return on_block_have(ctx, p, n);
    case kSegmentHave:
      return on_segment_have(ctx, p, n);
    case kSegmentBitmaps:
      return on_segment_bitmaps(ctx, p, n);
    case kSegmentDrop: {
      int64_t start = 0;
      if (!decode_segment_drop(p, n, &start)) return false;
      ctx->bitmaps.erase(start);
      return true;
    }
    case kDataRequest:
      return on_data_request(ctx, p, n);
    case kDataAnswer: {
      data_answer a;
      return decode_data_answer(p, n, &a);  // no request of ours is outstanding
    }
    case kDataBlock:
      return on_data_block(ctx, p, n);
    case kDataAck:
      return on_data_ack(ctx, p, n);
    case kPeerQuery:
      return on_peer_query(ctx, p, n);
    case kPeerListReply:
      return on_peer_list_reply(ctx, p, n);
    case kPollSlowdown:
      if (time_server_) time_server_->poll_slowdown();
      return true;
    default:
      return false;
  }
}

segment_bitmap* C_download_module::peer_bitmap(peer_context* ctx, int64_t start_frame) {
  auto it = ctx->bitmaps.find(start_frame);
  if (it != ctx->bitmaps.end()) return &it->second;
  if (ctx->bitmaps.size() >= kMaxPeerBitmaps) return nullptr;
  return &ctx->bitmaps[start_frame];
}

void C_download_module::send_segment_bitmaps(peer_context* ctx) {
  std::vector<bitmap_entry> entries;
  if (storage_) {
    int64_t starts[kListWindow];
    const int32_t n = storage_->list_starts(starts, kListWindow);
    for (int32_t i = 0; i < n; ++i) {
      const I_file* f = storage_->get(starts[i]);
      const segment_bitmap* b = f ? f->bitmap() : nullptr;
      if (b) entries.push_back({starts[i], b->bit_count, b->bytes.data()});
    }
  }
  const std::vector<uint8_t> frame = encode_segment_bitmaps(entries);
  send_to_peer(ctx, frame.data(), uint32_t(frame.size()));
}

bool C_download_module::on_block_have(peer_context* ctx, const uint8_t* p, uint32_t n) {
  block_have m;
  if (!decode_block_have(p, n, &m) || !sane_count(m.block_count)) return false;
  segment_bitmap* b = peer_bitmap(ctx, m.start_frame);
  if (!b) return false;
  if (b->bit_count == 0) b->reset(m.block_count);
  // Only the part of the run that falls inside the bitmap: a run of 2^31 costs no more than
  // the bitmap's own bits.
  const int64_t from = std::max<int64_t>(m.first_index, 0);
  const int64_t to = std::min<int64_t>(int64_t(m.first_index) + std::max(m.run, 0), b->bit_count);
  for (int64_t i = from; i < to; ++i) b->set(int32_t(i));
  return true;
}

bool C_download_module::on_segment_have(peer_context* ctx, const uint8_t* p, uint32_t n) {
  segment_have m;
  if (!decode_segment_have(p, n, &m) || !sane_count(m.block_count)) return false;
  segment_bitmap* b = peer_bitmap(ctx, m.start_frame);
  if (!b) return false;
  if (b->bit_count == 0) b->reset(m.block_count);
  std::fill(b->bytes.begin(), b->bytes.end(), 0xFF);
  settle(*b);
  return true;
}

bool C_download_module::on_segment_bitmaps(peer_context* ctx, const uint8_t* p, uint32_t n) {
  bitmaps_reader reader;
  if (!reader.open(p, n)) return false;
  bitmap_entry e;
  for (;;) {
    switch (reader.next(&e)) {
      case bitmaps_reader::kEnd:
        return true;
      case bitmaps_reader::kBad:
        return false;
      case bitmaps_reader::kEntry:
        break;
    }
    if (!sane_count(e.bit_count)) return false;
    segment_bitmap* b = peer_bitmap(ctx, e.start_frame);
    if (!b) return false;
    b->reset(e.bit_count);
    std::memcpy(b->bytes.data(), e.bits, b->bytes.size());
    settle(*b);
  }
}

bool C_download_module::on_data_request(peer_context* ctx, const uint8_t* p, uint32_t n) {
  data_request r;
  if (!decode_data_request(p, n, &r)) return false;
  // A peer that asks and never reads would make the module queue segments without limit.
  if (nat_ && nat_->queued_bytes(ctx->conn) > kMaxQueuedPerReader) {
    platform::out_printf("peer %s:%d of %s does not take its data: dropped\n",
                         dotted_quad_text(ctx->remote_ip).c_str(), int(ctx->remote_port),
                         params_.stream_id.c_str());
    return false;
  }
  I_file* f = storage_ ? storage_->get(r.start_frame) : nullptr;
  const segment_bitmap* held = f ? f->bitmap() : nullptr;
  if (!held) {
    answer_request(ctx, r.request_id, r.kind, nullptr, 0);
    return true;
  }
  const uint8_t* data = nullptr;
  int32_t length = 0;
  switch (r.kind) {
    case 1:
      data = f->buffer();
      length = f->header_size();
      break;
    case 2:
      if (held->test(f->index_of(r.block_frame))) data = f->block_data(r.block_frame, &length);
      break;
    case 3:
      if (held->complete()) {
        data = f->buffer();
        length = f->total_size();
      }
      break;
    case 4:
      // As the buffer holds it: the bitmap is not asked.
      data = f->blocks_data(r.block_frame, r.block_count, &length);
      if (!data) return false;
      break;
    default:
      return false;
  }
  answer_request(ctx, r.request_id, r.kind, data, data ? length : 0);
  return true;
}

void C_download_module::answer_request(peer_context* ctx, uint64_t request_id, uint8_t kind,
                                       const uint8_t* data, int32_t length) {
  // A block frame above the largest frame would make the peer close the connection.
  if (length < 0 || uint32_t(length) > kMaxBlockData) length = 0;
  const std::vector<uint8_t> answer = encode_data_answer(request_id, length);
  send_to_peer(ctx, answer.data(), uint32_t(answer.size()));
  if (length == 0) return;
  const uint64_t transfer = transfer_ids_.next();
  ctx->last_transfer_id = transfer;
  ctx->transfer_bytes = length;
  if (kind != 1) {
    const uint32_t now = tick();
    sent_.records()[transfer] = upload_record{now, now - 1, length, ctx->id};
  }
  const std::vector<uint8_t> block =
      encode_data_block(request_id, transfer, data, uint32_t(length));
  send_to_peer(ctx, block.data(), uint32_t(block.size()));
}

bool C_download_module::on_data_block(peer_context* ctx, const uint8_t* p, uint32_t n) {
  data_block m;
  if (!decode_data_block(p, n, &m)) return false;
  // It answers no request of ours: acknowledged and dropped.
  const std::vector<uint8_t> ack = encode_data_ack(m.transfer_id, int32_t(m.length));
  send_to_peer(ctx, ack.data(), uint32_t(ack.size()));
  return true;
}

bool C_download_module::on_data_ack(peer_context* ctx, const uint8_t* p, uint32_t n) {
  data_ack m;
  if (!decode_data_ack(p, n, &m)) return false;
  // Only the transfer outstanding, and no more than it carried, counts as sent.
  if (ctx->last_transfer_id == 0 || m.transfer_id != ctx->last_transfer_id || m.bytes < 0 ||
      m.bytes > ctx->transfer_bytes)
    return false;
  ctx->last_transfer_id = 0;
  ctx->transfer_bytes = 0;
  counters_.add(counter_names::kUpSize, m.bytes);
  auto it = sent_.records().find(m.transfer_id);
  if (it != sent_.records().end() && it->second.in_flight()) it->second.end = tick();
  return true;
}

bool C_download_module::on_peer_query(peer_context* ctx, const uint8_t* p, uint32_t n) {
  peer_query q;
  if (!decode_peer_query(p, n, &q)) return false;
  std::vector<peer_record> taken;
  const auto take = [&taken](const std::pair<const peer_id, known_peer>& e) {
    peer_record r = e.second.record;
    r.id = e.first;
    taken.push_back(r);
  };
  if (q.direction == 0) {
    for (auto it = known_peers_.upper_bound(own_.id);
         it != known_peers_.end() && taken.size() < q.max; ++it)
      take(*it);
  } else {
    for (auto it = known_peers_.lower_bound(own_.id);
         it != known_peers_.begin() && taken.size() < q.max;)
      take(*--it);
  }
  const std::vector<uint8_t> reply = encode_peer_list_reply(int32_t(known_peers_.size()), taken);
  send_to_peer(ctx, reply.data(), uint32_t(reply.size()));
  return true;
}

bool C_download_module::on_peer_list_reply(peer_context* ctx, const uint8_t* p, uint32_t n) {
  peer_list_reply m;
  if (!decode_peer_list_reply(p, n, &m)) return false;
  uint32_t refused = 0;
  for (int32_t i = 0; i < m.count; ++i) {
    const peer_record r = peer_record::decode(m.records + size_t(i) * peer_record::kWireSize);
    // The own entry is ours to describe.
    if (r.id == own_.id) continue;
    auto it = known_peers_.find(r.id);
    if (it == known_peers_.end()) {
      if (known_peers_.size() >= kMaxKnownPeers) {
        ++refused;
        continue;
      }
      it = known_peers_.emplace(r.id, known_peer{}).first;
    }
    it->second.record = r;  // the connection stays
  }
  if (refused)
    platform::out_printf("peer list of %s: %u new peers left out, %zu are known\n",
                         params_.stream_id.c_str(), unsigned(refused), known_peers_.size());
  if (ctx->peer_flags.get(kQueryPeer)) {
    ctx->peer_flags.set(kQueryPeer, 0);
    counters_.add(counter_names::kPeersGet, -1);
  }
  ctx->peers_known = m.known;
  return true;
}

}  // namespace livepeer
