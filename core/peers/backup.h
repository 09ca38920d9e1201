#pragma once
// The engine's pool of candidate peers: up to 100 other nodes it heard of that may hold videos,
// the ones that came with an address at the front of its list. It learns them from every message
// of the peer protocol, greets the ones it has no address for (at their observed and listed
// addresses), tells each addressed one every 10 s about one video it holds and remembers what each
// announced; it introduces an asker of find_peers to the candidates that announced the resource.
// For the downloads' peer sources it asks the trackers for holders of a resource (find_peers),
// takes the peer lists they answer with, and hands out candidates by sending them query_resource;
// a holder that answers has = 1 leaves the pool (its download takes it as a download peer). A
// resource_reply counts only as the answer to a query the pool sent and that is still waiting
// (pending_queries): any other reply changes nothing.
//
// Nothing that names a candidate from another address (a leave, a find_peers) acts on it, and the
// pool sends nothing to a destination its socket refuses, nor more than one greeting per 300 ms to
// any one destination, so forged lists and introductions cannot turn it on a third host.
//
// Locks: the pool's lock guards the list in the handlers, in the tick, in hand_out_candidates and
// in finding, adding and removing candidates; query_trackers reads the list size and its last tick
// (atomics) without it. Lock order: engine, job, pool, then the index client or the cache files.
// The node and the cache files are not owned.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "peers/backup_peer.h"
#include "peers/peer_messages.h"
#include "peers/pending_queries.h"
#include "base/rid.h"
#include "shared/multi_thread.h"

class node_context;
class stream;

class backup : public multi_thread<backup> {
 public:
  static constexpr int kMaxCandidates = 100;
  static constexpr uint32_t kQueryPeriodMs = 1000;
  static constexpr int32_t kMaxQueries = 4;
  static constexpr uint32_t kSilenceMs = 8000;
  static constexpr uint32_t kHelloGapMs = 300;
  static constexpr int32_t kMaxHelloRounds = 11;
  static constexpr uint32_t kAnnouncePeriodMs = 10000;
  static constexpr uint32_t kAnnouncedLifeMs = 600000;
  // One greeting destination per candidate and round: the observed address and three listed ones.
  static constexpr size_t kMaxHelloDestinations = size_t(kMaxCandidates) * 4;

  backup(node_context* node, stream* files);
  ~backup() override;

  // Every 20 ms, under the pool's lock only: drops candidates silent for more than 8000 ms,
  // greets the ones without an address, forgets announcements older than 600000 ms (at whole
  // seconds) and announces one held video to each addressed candidate every 10000 ms.
  void backup_tick(uint32_t tick);
  // A received datagram, with the engine lock held; the types 3, 4, 5, 6, 9, 12, 13, 14 and 15
  // are handled.
  void backup_dispatch(uint8_t type, const uint8_t* data, int length, uint32_t ip, uint16_t port);

  // find_peers for the resource to every tracker that takes it: not with 100 candidates or more,
  // and not again within max(100 x candidates, 500) ms.
  void query_trackers(const rid& resource);
  // query_resource to up to n candidates in list order (at most one query per candidate per
  // 1000 ms); a candidate already queried 4 times leaves the pool instead.
  void hand_out_candidates(const rid& resource, int n, uint64_t offset);
  // query_resource to the candidate: false when it has no address or was queried within 1000 ms.
  bool query_candidate(backup_peer& candidate, const rid& resource, uint64_t offset);
  // Whether a resource_reply from ip:port (network order) answers a query the pool sent there for
  // its rid and holder that no reply has answered yet. The pool's own handler of the reply then
  // takes the query, so the downloads hear a reply before the pool does.
  bool awaits_answer(const resource_reply_body& reply, uint32_t ip, uint16_t port);
  // A new candidate (at the front with an address, at the end without), or an existing one's
  // address moved there; nothing when the pool is full or the id is the engine's own.
  void add_candidate(const peer_info& info, uint32_t ip, uint16_t port);

  size_t size() const { return list_size_.load(); }
  // The pool indexes not in use, and those of the listed candidates in list order: together,
  // each of 0 to 99 once.
  std::vector<int> free_indexes();
  std::vector<int> listed_indexes();
  uint32_t last_tracker_query() const { return last_tracker_query_.load(); }
  // The candidate of the id's first word, or null.
  backup_peer* find(uint32_t id_word);
  // The candidates in list order.
  std::vector<backup_peer*> candidates();

 private:
  struct hello_stamp {
    uint32_t ip;
    uint16_t port;
    uint32_t tick;
  };

  void on_find_peers();
  void on_peer_list();
  void on_query_resource();
  void on_resource_reply();
  void on_peer_leave();
  void on_peer_introduce();
  void on_peer_hello();
  void on_lan_hello();
  void on_resource_announce();
  // The candidate of the id's first word, under the pool's lock held by the caller.
  std::list<backup_peer*>::iterator locate(uint32_t id_word);
  void remove(std::list<backup_peer*>::iterator it);
  void probe(backup_peer& candidate, uint32_t tick);
  void announce(backup_peer& candidate, uint32_t tick);
  // Whether a greeting may go to ip:port now (none there in the last 300 ms), and if so notes it.
  bool hello_due(uint32_t ip, uint16_t port, uint32_t tick);
  // One message to a destination the socket does not refuse; false when it refuses it or the send
  // fails.
  template <class Body>
  bool send(uint8_t type, Body& body, uint32_t ip, uint32_t port_word);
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
  std::vector<hello_stamp> hellos_;
  pending_queries queries_;
};
