#pragma once
// A candidate of the engine's pool: another node that it heard of and that may hold videos. It
// keeps the candidate's record and address, when it was last queried and greeted, and which
// resources it announced. Lives in the pool's array of 100 and runs under the pool's lock.
#include <cstddef>
#include <cstdint>
#include <map>

#include "peers/peer.h"

class stream;

class backup_peer final : public peer {
 public:
  // Clears the query, hello and announcement state and the announced resources, then attaches.
  void attach(node_context* node) override;

  uint32_t last_query = 0;  // 0: never queried
  int32_t query_count = 0;
  uint32_t last_hello = 0;
  int32_t hello_count = 0;
  uint32_t last_announce = 0;  // 0: never announced to
  stream* files = nullptr;
  static constexpr size_t kMaxAnnounced = 1024;

  // Notes that it announced the resource now; when 1024 are noted already and this one is new,
  // the one announced longest ago makes room.
  void note_announced(uint32_t rid_word, uint32_t tick);
  // Forgets the announcements older than `life` ms.
  void expire_announced(uint32_t tick, uint32_t life);
  // Whether it announced the resource no more than `life` ms ago.
  bool has_announced(uint32_t rid_word, uint32_t tick, uint32_t life) const;

  // The resources it announced (by the rid's first word) and when it last announced each.
  std::map<uint32_t, uint32_t> announced;
};
