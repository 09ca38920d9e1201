/*
 * Keeps a candidate's record of announced resources: a map from the rid's first word to the tick
 * of its latest announcement, capped at kMaxAnnounced entries. note_announced refreshes an entry
 * or adds one, evicting the oldest when the map is full. Both expire_announced and has_announced
 * measure age as an unsigned tick difference, so they stay right across a wrap.
 */
#include "peers/backup_peer.h"

#include <iterator>

void backup_peer::attach(node_context* n) {
  last_query = 0;
  query_count = 0;
  last_hello = 0;
  hello_count = 0;
  last_announce = 0;
  announced.clear();
  peer::attach(n);
}

void backup_peer::note_announced(uint32_t rid_word, uint32_t tick) {
  auto it = announced.find(rid_word);
  if (it != announced.end()) {
    it->second = tick;
    return;
  }
  if (announced.size() >= kMaxAnnounced) {
    // Ages, not tick values: the tick counter wraps.
    auto oldest = announced.begin();
    for (auto i = announced.begin(); i != announced.end(); ++i)
      if (tick - i->second > tick - oldest->second) oldest = i;
    announced.erase(oldest);
  }
  announced.emplace(rid_word, tick);
}

void backup_peer::expire_announced(uint32_t tick, uint32_t life) {
  for (auto it = announced.begin(); it != announced.end();)
    it = tick - it->second > life ? announced.erase(it) : std::next(it);
}

bool backup_peer::has_announced(uint32_t rid_word, uint32_t tick, uint32_t life) const {
  auto it = announced.find(rid_word);
  return it != announced.end() && tick - it->second <= life;
}
