// The download module's peer scheduling: connecting to known peers, asking ready peers for more
// peers, electing one peer of the local network, and merging the tracker's peer lists.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "module/download_module.h"
#include "peers/peer_messages.h"

namespace livepeer {
namespace {

constexpr int kConnectStarts = 5;  // connects started per due "connection_update"
constexpr size_t kQueryPeers = 5;  // peers asked per query round
constexpr char kLastQueryTime[] = "last_query_peer_time";
constexpr char kQueryPeer[] = "query_peer";

bool by_id(const peer_context* a, const peer_context* b) { return a->id < b->id; }

// The ready peers to ask this round. Beyond five, the walk alternates between the lowest and the
// highest peer_id so that both ends of the id space are asked; a peer never asked goes first, the
// rest by how long ago they were asked.
std::vector<peer_context*> select_query_peers(const C_download_module::peer_map& ready,
                                              uint32_t now) {
  std::vector<peer_context*> all;
  all.reserve(ready.size());
  for (const auto& [c, ctx] : ready) all.push_back(ctx.get());
  if (all.size() <= kQueryPeers) return all;
  std::stable_sort(all.begin(), all.end(), by_id);

  std::vector<peer_context*> chosen;
  std::map<uint32_t, std::vector<peer_context*>, std::greater<uint32_t>> by_wait;
  size_t lo = 0, hi = all.size() - 1;
  bool from_low = true;
  while (lo < hi && chosen.size() < kQueryPeers) {
    peer_context* p = all[from_low ? lo++ : hi--];
    from_low = !from_low;
    if (!p->peer_flags.contains(kLastQueryTime))
      chosen.push_back(p);
    else
      by_wait[now - uint32_t(p->peer_flags.get(kLastQueryTime))].push_back(p);
  }
  for (auto& [wait, group] : by_wait) {
    std::stable_sort(group.begin(), group.end(), by_id);
    for (peer_context* p : group) {
      if (chosen.size() >= kQueryPeers) return chosen;
      chosen.push_back(p);
    }
  }
  return chosen;
}

}  // namespace

void C_download_module::connect_peers(uint32_t now) {
  if (!storage_) return;
  if (int64_t(ready_peers_.size()) > setting("download_info", "max_active_conn", 32)) return;
  if (int64_t(pending_peers_.size()) > setting("download_info", "max_concurrent_connection", 2))
    return;
  // The own entry is counted too, so this holds only with more connections than other peers.
  if (known_peers_.size() == ready_peers_.size() + pending_peers_.size()) return;
  if (!timers_.due("connection_update", now)) return;
  int started = 0;
  for (auto& [id, entry] : known_peers_) {
    if (started >= kConnectStarts) break;
    if (entry.conn != 0 || id == own_.id) continue;
    if (entry.connect_failed && uint32_t(now - entry.failed_tick) < kFailedConnectPause) continue;
    // Our own address pair: another module of this machine, or ourselves under an old id.
    if (entry.record.public_ip == own_.public_ip && entry.record.local_ip == own_.local_ip)
      continue;
    if (connect_peer_entry(id, entry)) ++started;
  }
}

bool C_download_module::connect_peer_entry(const peer_id& id, known_peer& entry) {
  entry.conn = 0;
  entry.connect_failed = false;
  if (!nat_) return false;
  std::unique_ptr<peer_context> ctx = new_peer_context(true);
  if (!ctx) return false;
  ctx->id = id;
  ctx->session->start(ids(), own_, ctx.get(), true);
  peer_record peer = entry.record;
  peer.id = id;
  if (!direct_address(peer, own_.public_ip, &ctx->remote_ip, &ctx->remote_port)) {
    ctx->remote_ip = peer.public_ip;  // through the broker
    ctx->remote_port = id.port;
  }
  const uint32_t timeout = uint32_t(setting("source_info", "enable_connect_interval", 4000));
  const conn_t c = nat_->connect_peer(peer, as_void(ctx.get()), timeout);
  if (!c) return false;
  ctx->conn = c;
  pending_peers_[c] = std::move(ctx);
  entry.conn = c;
  return true;
}

void C_download_module::peer_query_round(uint32_t now) {
  if (!tracker_ || tracker_->answers() == 0) return;
  if (known_peers_.size() >= tracker_->all_peers_count()) return;
  if (!counters_.contains(counter_names::kPeersGet)) counters_.set(counter_names::kPeersGet, 0);
  // A peer that never answers its query would otherwise stop every later round: after one
  // "peers_update" interval its query is given up.
  const timer_table::entry* round = timers_.find("peers_update");
  const uint32_t give_up = round ? round->interval : 20000;
  for (auto& [c, ctx] : ready_peers_) {
    if (ctx->peer_flags.get(kQueryPeer) &&
        uint32_t(now - uint32_t(ctx->peer_flags.get(kLastQueryTime))) >= give_up) {
      ctx->peer_flags.set(kQueryPeer, 0);
      counters_.add(counter_names::kPeersGet, -1);
    }
  }
  if (counters_.get(counter_names::kPeersGet) > 0 || ready_peers_.empty()) return;
  if (!timers_.due("peers_update", now)) return;
  // The count travels in one byte.
  const int32_t max = std::clamp(setting("source_info", "max_peers_get", 50), 0, 255);
  const std::vector<uint8_t> query = encode_peer_query(uint8_t(max));
  for (peer_context* p : select_query_peers(ready_peers_, now)) {
    p->peer_flags.set(kLastQueryTime, now);
    p->peer_flags.set(kQueryPeer, 1);
    counters_.add(counter_names::kPeersGet, 1);
    send_to_peer(p, query.data(), uint32_t(query.size()));
  }
}

void C_download_module::lan_check() {
  if (activity_.lan_leader != 0) return;
  conn_t leader = 0;
  uint16_t best = lan_rank_;
  for (const auto& [c, ctx] : ready_peers_) {
    if (ctx->remote.public_ip != own_.public_ip) continue;
    if (ctx->remote_rank < best) {
      best = ctx->remote_rank;
      leader = c;
    }
  }
  if (leader == 0) {
    for (const auto& [c, ctx] : ready_peers_) {
      if (ctx->remote.public_ip == own_.public_ip && ctx->remote_rank == lan_rank_ &&
          own_.id < ctx->id) {
        leader = c;
        break;
      }
    }
  }
  activity_.lan_leader = leader;
}

void C_download_module::merge_peers(const uint8_t* records, uint32_t count) {
  std::vector<peer_record> list;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    list.push_back(peer_record::decode(records + size_t(i) * peer_record::kWireSize));
  if (list.size() >= 2) {
    std::set<peer_id> listed;
    for (const peer_record& r : list) listed.insert(r.id);
    const peer_id& lo = *listed.begin();
    const peer_id& hi = *listed.rbegin();
    // The list covers [lo, hi]: an idle entry in that range that it no longer names is gone.
    for (auto it = known_peers_.lower_bound(lo); it != known_peers_.end() && it->first < hi;) {
      if (!listed.count(it->first) && it->second.conn == 0 && it->first != announced_id_)
        it = known_peers_.erase(it);
      else
        ++it;
    }
  }
  for (const peer_record& r : list) known_peers_[r.id].record = r;  // the connection stays
}

segment_bitmap C_download_module::peer_blocks(int64_t start_frame) const {
  // Sized to the longest bitmap announced, so a peer that knows fewer blocks cannot make the
  // union look complete.
  std::vector<const segment_bitmap*> maps;
  int32_t bits = 0;
  for (const auto& [c, ctx] : ready_peers_) {
    auto it = ctx->bitmaps.find(start_frame);
    if (it == ctx->bitmaps.end()) continue;
    maps.push_back(&it->second);
    bits = std::max(bits, it->second.bit_count);
  }
  segment_bitmap all;
  all.reset(bits);
  for (const segment_bitmap* m : maps) {
    const size_t n = std::min(m->bytes.size(), segment_bitmap::bytes_for(m->bit_count));
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = m->bytes[i];
      // Bits past a map's own count are not blocks of it.
      if (i + 1 == segment_bitmap::bytes_for(m->bit_count) && m->bit_count % 8 != 0)
        b &= uint8_t((1u << (m->bit_count % 8)) - 1);
      all.bytes[i] |= b;
    }
  }
  for (uint8_t b : all.bytes) all.set_count += __builtin_popcount(b);
  return all;
}

}  // namespace livepeer
