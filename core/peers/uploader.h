#pragma once
// Serves the engine's cached videos, and the verified segments of those it is fetching, to other
// nodes: a node asks whether the engine holds a resource at an offset (query_resource); when it
// does and there is room, the node becomes one of up to 35 upload peers and may request 1 KB pieces
// (piece_request), each sent back in one piece_data datagram. Every 20 ms the tick drops silent
// peers and moves the priority byte that each piece carries by how far each peer says it has got
// and how much it says it gives back.
//
// An upload peer keeps the address it was admitted from: requests, queries and stops that name it
// from any other source are ignored.
//
// Locks: its own lock in every entry; the handlers also run under the engine lock. Lock order:
// engine, uploader, then the cache files. The node and the cache files are not owned.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "peers/peer_messages.h"
#include "peers/upload_peer.h"
#include "base/rid.h"
#include "shared/multi_thread.h"

class node_context;
class stream;

class uploader : public multi_thread<uploader> {
 public:
  static constexpr int kMaxPeers = 35;
  static constexpr uint32_t kSilenceMs = 5000;
  static constexpr uint32_t kEvictAgeMs = 30000;
  static constexpr uint32_t kEvictPeriodMs = 1000;
  static constexpr int kEvictWalk = 5;

  uploader(node_context* node, stream* files);
  ~uploader() override;

  // A received datagram; only the types 5, 7, 9 and 10 are handled.
  void uploader_dispatch(uint8_t type, const uint8_t* data, int length, uint32_t ip,
                         uint16_t port);
  // Every 20 ms: drops peers silent for more than 5000 ms (with upload_stop), ranks the others by
  // their reported ratio and moves their priorities.
  void uploader_tick(uint32_t tick);

  // The sum of the peers' speeds (KB/s), taken once a second, and the number of peers.
  float upload_speed();
  size_t peer_count();
  // The upload peer of the id's first word, or null.
  upload_peer* find(uint32_t id_word);
  // The ranked peers' id words in ascending ratio, as the last tick ranked them.
  std::vector<uint32_t> ranking();

 private:
  void on_query_resource();
  void on_piece_request();
  void on_peer_gone();
  bool add_upload_peer(const peer_info& info, uint32_t ip, uint16_t port);
  bool evict_upload_peer();
  void remove_upload_peer(uint32_t id_word);
  void send_piece(upload_peer& p, uint32_t index, const uint8_t* bytes, int32_t length,
                  const rid& resource, uint32_t sequence, uint32_t tick);
  void rank(uint32_t tick);
  void prioritize();
  uint32_t now() const;
  static const message_table<uploader>& table();

  datagram current_;
  stream* files_;
  node_context* node_;
  std::unique_ptr<upload_peer[]> pool_;
  std::vector<int> free_;
  std::map<uint32_t, upload_peer*> peers_;
  std::map<float, uint32_t> ranking_;
  uint32_t last_eviction_ = 0;
  float upload_speed_ = 0.0f;
};
