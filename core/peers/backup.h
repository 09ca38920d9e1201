#pragma once
// The engine's pool of candidate peers: up to 100 other nodes it heard of that may hold videos,
// the ones that came with an address at the front of its list. For the downloads' peer sources
// it asks the trackers for holders of a resource (find_peers), takes the peer lists they answer
// with, and hands out candidates by sending them query_resource; a holder that answers has = 1
// leaves the pool (its download takes it as a download peer).
//
// Locks: the pool's lock guards the list in the handlers, in hand_out_candidates and in finding,
// adding and removing candidates; query_trackers reads the list size and its last tick (atomics)
// without it. Lock order: engine, job, pool, then the index client or the cache files. The node
// and the cache files are not owned.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "peers/backup_peer.h"
#include "peers/peer_messages.h"
#include "rid.h"
#include "shared/multi_thread.h"

class node_context;
class stream;

class backup : public multi_thread<backup> {
 public:
  static constexpr int kMaxCandidates = 100;
  static constexpr uint32_t kQueryPeriodMs = 1000;
  static constexpr int32_t kMaxQueries = 4;

  backup(node_context* node, stream* files);
  ~backup() override;

  void backup_tick(uint32_t tick);
  // A received datagram, with the engine lock held; only the types 4 and 6 are handled.
  void backup_dispatch(uint8_t type, const uint8_t* data, int length, uint32_t ip, uint16_t port);

  // find_peers for the resource to every tracker that takes it: not with 100 candidates or more,
  // and not again within max(100 x candidates, 500) ms.
  void query_trackers(const rid& resource);
  // query_resource to up to n candidates in list order (at most one query per candidate per
  // 1000 ms); a candidate already queried 4 times leaves the pool instead.
  void hand_out_candidates(const rid& resource, int n, uint64_t offset);
  // query_resource to the candidate: false when it has no address or was queried within 1000 ms.
  bool query_candidate(backup_peer& candidate, const rid& resource, uint64_t offset);
  // A new candidate (at the front with an address, at the end without), or an existing one's
  // address moved there; nothing when the pool is full.
  void add_candidate(const peer_info& info, uint32_t ip, uint16_t port);

  size_t size() const { return list_size_.load(); }
  uint32_t last_tracker_query() const { return last_tracker_query_.load(); }
  // The candidate of the id's first word, or null.
  backup_peer* find(uint32_t id_word);
  // The candidates in list order.
  std::vector<backup_peer*> candidates();

 private:
  void on_peer_list();
  void on_resource_reply();
  void remove(std::list<backup_peer*>::iterator it);
  uint32_t now() const;
  static const message_table<backup>& table();

  datagram current_;
  std::unique_ptr<backup_peer[]> pool_;
  std::vector<int> free_;
  std::list<backup_peer*> list_;
  node_context* node_;
  stream* files_;
  std::atomic<size_t> list_size_{0};
  std::atomic<uint32_t> last_tracker_query_{0};
};
