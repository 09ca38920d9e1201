#pragma once
// The download module's client of its stream's tracker: it announces the module's own peer
// record and hands the peer records of each reply to the module. One request is in flight at
// most, on the shared request path (server_client.h).
//
// Schedule: the first record sends at once. Until the first 200 reply (and while the record has
// a public address) it asks again whenever no request is in flight, but not within 2000 ms of a
// failed attempt. Afterwards it asks when its "update" timer falls due (20, 40 or 240 s by the
// tracker's peer count) and at once when the module's peer_id changes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/server_client.h"
#include "net/timer_table.h"
#include "net/interfaces.h"
#include "net/stream_ids.h"
#include "peers/peer_record.h"

namespace livepeer {

class I_tracker_data_handler {
 public:
  virtual ~I_tracker_data_handler() = default;
  // `count` records of 30 bytes each.
  virtual void on_peers(const uint8_t* records, uint32_t count) = 0;
};

// What a reply body says, read line by line ("\r\n") until the first check fails:
//   your_ip=...\r\naccess_interval=<s>\r\nall_peers_count=<n>\r\nret_peers_count=<n>\r\npeers=<records>
// Each line must contain its key; the value is the run of digits right after it, saturating at
// the u32 maximum.
struct tracker_reply {
  enum : uint32_t {
    kYourIp = 1,
    kAccessInterval = 2,
    kAllPeersCount = 4,
    kRetPeersCount = 8,
    kPeers = 16,  // "peers=" right after line 4
  };
  uint32_t found = 0;
  uint32_t access_interval = 0;  // seconds
  uint32_t all_peers_count = 0;
  uint32_t count = 0;  // ret_peers_count
  size_t records = 0;  // offset of the first record once kPeers is found
  // True when `count` whole records follow "peers=".
  bool has_records = false;
};

tracker_reply parse_tracker_reply(const uint8_t* body, size_t length);

class C_tracker : public C_server_client {
 public:
  static constexpr uint32_t kFirstInterval = 240000;  // ms, set by the first record
  static constexpr uint32_t kMaxBody = 8191;          // body bytes read from a reply

  // Tracker address in host order. `tcp` and `handler` are not owned and outlive the client.
  C_tracker(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
            I_tracker_data_handler* handler);

  // The module's current own record.
  virtual void set_record(const peer_record& record);
  // 200 replies received.
  virtual uint32_t answers() const { return answers_; }
  virtual uint32_t all_peers_count() const { return all_peers_count_; }
  // The record as last announced: local_ip is that of the last connection to the tracker.
  const peer_record& record() const { return record_; }
  uint32_t update_interval() const;

  // Starts a request when one is due; never counts as work.
  bool step() override;

  // The "update" interval after a reply that leaves the count at `all_peers_count`.
  static uint32_t interval_for(uint32_t all_peers_count);

 protected:
  stream_ids ids_;
  uint32_t ip_;
  uint16_t port_;
  I_tracker_data_handler* handler_;
  peer_record record_;
  uint32_t answers_ = 0;
  uint32_t all_peers_count_ = 0;

 private:
  void send();
  std::string request_url(const request_context& request) override;
  void on_connected(const request_context& request) override { record_.local_ip = request.local_ip; }
  void on_answer(request_context& request) override;

  timer_table timers_;
  bool has_record_ = false;
};

}  // namespace livepeer
