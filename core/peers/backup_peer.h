#pragma once
// A candidate of the engine's pool: another node that it heard of and that may hold videos. It
// keeps the candidate's record and address, when it was last queried and greeted, and which
// resources it announced. Lives in the pool's array of 100 and runs under the pool's lock.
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
  // The resources it announced (by the rid's first word) and when it last announced each.
  std::map<uint32_t, uint32_t> announced;
};
