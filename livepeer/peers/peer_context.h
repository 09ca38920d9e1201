#pragma once
// One peer connection of a download module: its tag, addresses, session, the peer's segment
// bitmaps and the module's per-peer flags. Owned by the module; deleting it deletes the session.
#include <cstdint>
#include <map>
#include <memory>

#include "net/conn_ctx.h"
#include "net/counter_table.h"
#include "net/interfaces.h"
#include "peers/peer_id.h"
#include "peers/peer_session.h"
#include "peers/peer_record.h"
#include "net/segment_bitmap.h"

namespace livepeer {

struct peer_context : conn_ctx {
  peer_context() : conn_ctx{kConnPeer} {}
  peer_context(const peer_context&) = delete;
  peer_context& operator=(const peer_context&) = delete;

  uint32_t connected = 0;  // 1 once a TCP connection exists
  uint32_t remote_ip = 0;  // host order
  uint16_t remote_port = 0;
  conn_t conn = 0;
  peer_id id;                    // known from the start for a connection this side opens
  uint64_t last_transfer_id = 0;  // the data_block sent last, 0 once acknowledged
  int32_t transfer_bytes = 0;     // the bytes of that transfer
  std::map<int64_t, segment_bitmap> bitmaps;  // segment start frame -> the peer's blocks
  int32_t peers_known = 0;
  counter_table peer_flags;  // "query_peer", "last_query_peer_time"
  peer_record remote;        // what the peer sent in its handshake, copied at ready
  uint16_t remote_rank = 0;  // the peer's lan_rank, likewise
  uint8_t outgoing = 0;      // 1 when this side opened the connection
  uint32_t connect_tick = 0;  // when the TCP connection appeared (accepted or connected)
  std::unique_ptr<C_peer_session> session;
};

}  // namespace livepeer
