/*
 * Keeps the unanswered queries in a vector that is searched linearly. note records or refreshes a
 * query, awaits checks a reply against a live entry, and take also removes that entry. Ticks are
 * compared only by their differences, so expiry still works when the tick counter wraps.
 */
#include "peers/pending_queries.h"

#include <algorithm>

namespace {

// The unsigned difference survives the wrap: a query noted at 0xFFFFF000 and checked at tick
// 0x00000388 differs by 0x1388 = 5000, so it has expired.
bool expired(uint32_t noted, uint32_t tick) { return tick - noted >= pending_queries::kLifeMs; }

}  // namespace

void pending_queries::expire(uint32_t tick) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const entry& e) { return expired(e.tick, tick); }),
                 entries_.end());
}

void pending_queries::note(uint32_t rid_word, uint32_t holder_word, uint32_t ip, uint16_t port,
                           uint32_t tick) {
  // Expired entries are removed first, so the size check below counts only live queries.
  expire(tick);
  for (entry& e : entries_) {
    // A key appears at most once, because a repeated query refreshes its tick instead of adding a
    // row.
    if (e.rid_word == rid_word && e.holder_word == holder_word && e.ip == ip && e.port == port) {
      e.tick = tick;
      return;
    }
  }
  if (entries_.size() >= kMaxEntries) {
    // Oldest by age, not by value: ticks wrap.
    auto oldest = std::max_element(entries_.begin(), entries_.end(),
                                   [&](const entry& a, const entry& b) {
                                     return tick - a.tick < tick - b.tick;
                                   });
    entries_.erase(oldest);
  }
  entries_.push_back({rid_word, holder_word, ip, port, tick});
}

std::vector<pending_queries::entry>::const_iterator pending_queries::find(
    uint32_t rid_word, uint32_t holder_word, uint32_t ip, uint16_t port, uint32_t tick) const {
  // Expired entries are skipped here, but they stay in the vector until the next note removes
  // them.
  return std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) {
    return e.rid_word == rid_word && e.holder_word == holder_word && e.ip == ip &&
           e.port == port && !expired(e.tick, tick);
  });
}

bool pending_queries::awaits(uint32_t rid_word, uint32_t holder_word, uint32_t ip, uint16_t port,
                             uint32_t tick) const {
  return find(rid_word, holder_word, ip, port, tick) != entries_.end();
}

bool pending_queries::take(uint32_t rid_word, uint32_t holder_word, uint32_t ip, uint16_t port,
                           uint32_t tick) {
  auto it = find(rid_word, holder_word, ip, port, tick);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}
