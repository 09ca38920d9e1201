/*
 * Runs a download's peer source: a pool of 30 download_peer objects handed out through a stack of
 * free indices, a map from id word to the peers in use, and one shared piece window. Handlers
 * reached through the message table turn solicited resource replies into peers and copy accepted
 * pieces into the window; a full window goes to the sink and the next window opens 128 KB further
 * on. tick stops a stalled source, asks the pool for holders, drops silent peers and rebuilds the
 * speed once a second.
 */
#include "peers/p2p.h"

#include <algorithm>

#include "peers/node_context.h"
#include "peers/backup.h"

namespace {

uint32_t low(uint64_t v) { return uint32_t(v); }
uint32_t high(uint64_t v) { return uint32_t(v >> 32); }

}  // namespace

p2p::p2p() : pool_peers_(new download_peer[kMaxPeers]), window_(new piece_window) {
  // The top of the stack is its back: slot 0 is taken first.
  for (int i = kMaxPeers - 1; i >= 0; --i) free_slots_.push_back(i);
}

const message_table<p2p>& p2p::table() {
  static const message_table<p2p> t = [] {
    message_table<p2p> m;
    m.entries[peer_protocol::kResourceReply] = &p2p::on_resource_reply;
    m.entries[peer_protocol::kPieceData] = &p2p::on_piece_data;
    m.entries[peer_protocol::kPeerLeave] = &p2p::on_peer_gone;
    m.entries[peer_protocol::kUploadStop] = &p2p::on_peer_gone;
    return m;
  }();
  return t;
}

uint32_t p2p::now() const { return node_ ? node_->now() : 0; }

void p2p::set_source(const std::string& address, int64_t file_length) {
  address_ = address;
  // A negative length counts as 0, so any window then opens empty and the source goes inactive.
  file_length_ = file_length < 0 ? 0 : uint64_t(file_length);
}

bool p2p::start(uint32_t offset_low, uint32_t offset_high, uint32_t, uint32_t t) {
  const uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
  const bool same_window = active_ && offset == window_offset_;
  active_ = true;
  last_progress_ = t;
  // Started again where it already is (its unit was freed by a failed run of another source):
  // the pieces it has are that unit's bytes and stay.
  if (!same_window) open_window(offset);
  return true;
}

void p2p::stop() {
  active_ = false;
  window_offset_ = 0;
}

void p2p::open_window(uint64_t offset) {
  window_offset_ = offset;
  piece_window& w = *window_;
  for (auto& p : w.pieces) p = piece_window::piece{};
  w.got = 0;
  w.first = uint32_t(offset / peer_protocol::kPieceSize);
  if (offset >= file_length_) {
    // Nothing of the video lies there: no window to fill.
    w.count = 0;
    active_ = false;
    return;
  }
  // Rounds up so a short tail counts as a piece: e.g. 3000 bytes left gives 3 pieces, and 200,000
  // left gives 196, capped to 128.
  const uint64_t pieces = (file_length_ - offset + peer_protocol::kPieceSize - 1) /
                          peer_protocol::kPieceSize;
  w.count = pieces < piece_window::kPieces ? uint32_t(pieces) : piece_window::kPieces;
}

void p2p::tick(uint32_t t) {
  // last_progress_ is set only by start and by each completed window, so 5999 ms without either
  // stops the source.
  if (t - last_progress_ > kStallMs) stop();
  if (active_ && !rid_.empty() && pool_) {
    pool_->query_trackers(rid_);
    if (peers_.size() < size_t(kMaxPeers))
      pool_->hand_out_candidates(rid_, int((kMaxPeers - int(peers_.size())) * 1.5),
                                 window_offset_);
  }
  const bool second = t % 1000 == 0;
  if (second) speed_ = stand_in_speed_;
  for (auto it = peers_.begin(); it != peers_.end();) {
    download_peer& p = *it->second;
    // A cleared rid or 4999 ms without activity releases the peer after a leave message to it.
    if (rid_.empty() || t - p.last_activity > kPeerSilenceMs) {
      p.send_leave();
      remove_peer(it++);
      continue;
    }
    p.peer_tick(t, active_);
    if (second) speed_ += p.speed();
    ++it;
  }
}

void p2p::p2p_dispatch(uint8_t type, const uint8_t* data, int length, uint32_t ip,
                       uint16_t port) {
  table().dispatch(*this, current_, type, data, length, ip, port);
}

download_peer* p2p::find_peer(uint32_t id_word) {
  auto it = peers_.find(id_word);
  return it == peers_.end() ? nullptr : it->second;
}

void p2p::remove_peer(std::map<uint32_t, download_peer*>::iterator it) {
  // The slot index is the peer's offset in the pool array; pushed on the back, it is the next slot
  // reused.
  free_slots_.push_back(int(it->second - pool_peers_.get()));
  peers_.erase(it);
}

void p2p::on_resource_reply() {
  resource_reply_body reply;
  if (!active_ || !decode_message(current_.data, current_.length, reply)) return;
  if (reply.resource.word() != rid_.word() || !reply.has) return;
  // A reply nobody asked for makes no peer: whoever knows a rid could otherwise feed any player.
  if (!pool_ || !pool_->awaits_answer(reply, current_.ip, current_.port)) return;
  add_download_peer(reply.holder, current_.ip, current_.port, reply.tick);
}

void p2p::add_download_peer(const peer_info& holder, uint32_t ip, uint16_t port,
                            uint32_t echoed) {
  // A full map or no node drops the reply, and a reply carrying this node's own id makes no peer.
  if (peers_.size() >= size_t(kMaxPeers) || !node_) return;
  const uint32_t word = holder.id_word();
  if (word == node_->id_word()) return;
  download_peer* p = find_peer(word);
  if (p) {
    // A peer keeps the address it first answered from.
    if (!p->sent_from(ip, port)) return;
  } else {
    if (free_slots_.empty()) return;
    p = &pool_peers_[size_t(free_slots_.back())];
    free_slots_.pop_back();
    p->reset(node_, rid_, window_.get());
    p->remote = holder;
    peers_.emplace(word, p);
    if (ip != 0 && port != 0) p->set_address(ip, port);
  }
  if (ip != 0 && port != 0) p->last_activity = now();
  // The reply echoes the query's tick, so now minus it is one round-trip sample for the peer's
  // pacing.
  rtt_update(p->pace, now() - echoed);
  p->send_piece_request();
}

bool p2p::acceptable(uint32_t index, uint16_t length) const {
  const piece_window& w = *window_;
  // The unsigned subtraction index - first is done only once index >= first has been checked.
  if (index < w.first || index - w.first >= w.count || w.pieces[index - w.first].got) return false;
  const uint64_t at = uint64_t(index) * peer_protocol::kPieceSize;
  const uint64_t rest = file_length_ > at ? file_length_ - at : 0;
  // e.g. a 3000-byte video: pieces 0 and 1 must be 1024 bytes, and piece 2, starting at 2048, must
  // be 952.
  const uint64_t expected = rest < peer_protocol::kPieceSize ? rest : peer_protocol::kPieceSize;
  return length == expected;
}

void p2p::on_piece_data() {
  piece_data_body piece;
  if (!active_ || !decode_message(current_.data, current_.length, piece)) return;
  if (piece.resource.word() != rid_.word()) return;
  download_peer* sender = find_peer(orvo::DecodeFixed32LE(piece.sender));
  if (!sender || !sender->sent_from(current_.ip, current_.port)) return;
  if (acceptable(piece.index, piece.length)) {
    piece_window& w = *window_;
    const uint32_t slot = piece.index - w.first;
    std::copy(piece.data, piece.data + piece.length, w.buffer + size_t(slot) * 1024);
    w.pieces[slot].got = 1;
    // On the window's last piece the buffer goes to the sink at the window offset split into low
    // and high words; a refusal stops the source.
    if (++w.got == w.count) {
      if (sink_ && !sink_->on_data(low(window_offset_), high(window_offset_), w.buffer, false, 0))
        stop();
      last_progress_ = now();
      open_window(window_offset_ + piece_window::kBytes);
    }
  }
  // Every decoded piece from the peer's address counts toward its delivery, accepted or not, with
  // the whole datagram's length.
  sender->piece_received(piece.sequence, uint32_t(current_.length));
}

void p2p::on_peer_gone() {
  id_body gone;
  if (!decode_message(current_.data, current_.length, gone)) return;
  auto it = peers_.find(orvo::DecodeFixed32LE(gone.id));
  if (it == peers_.end() || !it->second->sent_from(current_.ip, current_.port)) return;
  remove_peer(it);
}
