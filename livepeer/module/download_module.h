#pragma once
// One live stream's download module. The registry builds it from a copy of the "create" record,
// starts it with the RTMP service's stream sink, steps it every pass of the service loop and
// deletes it when the stream is released.
//
// The module asks its time server for the stream's parameters and segment list; at the first
// segment list it learns its public address, opens its peer port (20800 and up), initialises its
// NAT module, asks the UPnP gateway for a mapping when it is behind NAT, and creates its tracker
// client. It enters the listed segments into storage, meters what it receives and fills the
// runtime record. Every socket it or its server clients own runs on its NAT module; the socket
// events come back here and are routed by the context's conn_type.
//
// Ownership: the module owns its NAT module, server clients, storage and peer contexts. The
// sink, the UPnP gateway and the I_system of the record are not owned and outlive the module.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "net/byte_chain.h"
#include "net/config_parser.h"
#include "net/counter_table.h"
#include "module/create_params.h"
#include "module/data_recver.h"
#include "module/download_activity.h"
#include "module/download_env.h"
#include "module/download_source.h"
#include "module/download_file_parser.h"
#include "net/conn_ctx.h"
#include "net/interfaces.h"
#include "net/time_ids.h"
#include "peers/nat_module.h"
#include "peers/peer_context.h"
#include "peers/peer_protocol_handler.h"
#include "peers/peer_record.h"
#include "module/rate_meter.h"
#include "net/runtime_info.h"
#include "module/source_data_handler.h"
#include "net/stream_ids.h"
#include "peers/time_server.h"
#include "net/timer_table.h"
#include "peers/tracker.h"
#include "module/transfer_meter.h"
#include "peers/upnp_gateway.h"

namespace livepeer {

class C_log_server;
class I_storage;
class I_file;

class I_download : public I_controlBase {
 public:
  // `sink` (not owned) receives the stream's complete segments; it outlives the module.
  virtual bool start(I_data_recver* sink) = 0;
  virtual void reserved() {}
};

class C_download_module : public I_download,
                          public I_nat_handler,
                          public I_time_data_handler,
                          public I_tracker_data_handler,
                          public I_peer_protocol_handler,
                          public I_source_data_handler,
                          public I_upnp_handler,
                          public I_file_format_parser {
 public:
  static constexpr uint16_t kFirstPeerPort = 20800;
  static constexpr uint16_t kTimeServerPort = 8000;  // when the address names none
  static constexpr uint16_t kLogServerPort = 5200;
  static constexpr int32_t kDefaultStepInterval = 20;  // ms, "task", "peer" and "lan"
  static constexpr uint32_t kMeterWindow = 3000;       // ms
  static constexpr uint32_t kAllReceivedWindow = 20000;
  static constexpr int32_t kMaxListedSegments = 100;
  static constexpr size_t kLogArea = 412;
  static constexpr uint32_t kRetryPause = 1000;  // ms before a failed file is asked for again
  static constexpr int32_t kListWindow = 90;     // start frames the decisions look at
  // A connection that has not finished its handshake this long after it appeared is closed, so
  // that silent peers cannot hold the pending places that gate every further connect.
  static constexpr uint32_t kHandshakeDeadline = 10000;  // ms
  // Limits on what one peer can make the module keep.
  static constexpr int32_t kMaxBitmapBits = 65536;  // blocks of one segment
  static constexpr size_t kMaxPeerBitmaps = 256;    // segments of one peer
  static constexpr size_t kMaxKnownPeers = 4096;    // entries a peer list may grow known_peers to
  // A peer that a connect of ours did not reach is passed over by the connect walk this long, so
  // that unreachable peers low in the peer_id order cannot take every round's starts.
  static constexpr uint32_t kFailedConnectPause = 30000;  // ms

  struct known_peer {
    peer_record record;
    conn_t conn = 0;
    bool connect_failed = false;  // the last connect we started ended before the handshake
    uint32_t failed_tick = 0;     // when it ended
  };
  // One segment (or meta.dat, start frame -1) fetched from the HTTP source.
  struct job_key {
    int64_t start_frame = 0;
    int64_t zero = 0;
    bool operator<(const job_key& o) const {
      return start_frame != o.start_frame ? start_frame < o.start_frame : zero < o.zero;
    }
  };
  struct http_job {
    source_task* task = nullptr;
    uint32_t kind = 0;  // 1 meta.dat, 2 segment
    int64_t start_frame = 0;
    uint32_t start_tick = 0;
    byte_chain received;
    int32_t expected_size = -1;
    int32_t received_count = 0;
  };
  // An outstanding data request to a peer.
  struct request_key {
    int64_t start_frame = 0;
    int64_t block_frame = 0;
    bool operator<(const request_key& o) const {
      return start_frame != o.start_frame ? start_frame < o.start_frame
                                          : block_frame < o.block_frame;
    }
  };
  struct peer_request {
    int64_t start_frame = 0;
    int64_t block_frame = 0;
    int32_t block_count = 0;
  };
  using peer_map = std::map<conn_t, std::unique_ptr<peer_context>>;

  explicit C_download_module(const create_params& params, download_env env = {});
  ~C_download_module() override;
  C_download_module(const C_download_module&) = delete;
  C_download_module& operator=(const C_download_module&) = delete;

  // I_download
  bool step() override;
  bool start(I_data_recver* sink) override;

  // Fills the cleared record, the bitmap and the count; all stay zero while the module holds no
  // segment storage.
  virtual void fill_runtime_info(runtime_output& out);

  // The module's copy of its "create" record; its parameter text is the stream's last one.
  const create_params& params() const { return params_; }
  stream_ids ids() const { return {params_.program_id, params_.stream_id}; }

  // I_nat_handler
  void i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                  uint32_t local_ip, uint16_t local_port) override;
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t c, void* ctx) override;
  void i_onLoop() override {}
  void on_nat_type(char letter) override;

  // I_time_data_handler
  void on_time_answer(const char* text, uint32_t length, bool own_port) override;
  void on_parameters(const char* text) override;

  // I_tracker_data_handler
  void on_peers(const uint8_t* records, uint32_t count) override;

  // I_peer_protocol_handler
  bool on_peer_ready(peer_context* ctx) override;
  bool on_message(peer_context* ctx, const uint8_t* payload, uint32_t length) override;
  void send_to_peer(peer_context* ctx, const uint8_t* bytes, uint32_t length) override;

  // I_source_data_handler
  void on_source_data(source_task* task, const uint8_t* data, uint32_t length) override;
  void on_source_size(source_task* task, int64_t size) override;

  // I_upnp_handler
  void on_port_mapped(upnp_mapping_t mapping, uint16_t external_port, bool ok) override;

  // I_file_format_parser
  I_download_file_parser* create_parser() override;
  void release_parser(I_download_file_parser* parser) override;

  // State, for the runtime pages and for tests.
  uint32_t module_phase() const { return module_phase_; }
  const peer_record& own_record() const { return own_; }
  const std::map<peer_id, known_peer>& known_peers() const { return known_peers_; }
  std::map<peer_id, known_peer>& known_peers() { return known_peers_; }
  const peer_id& announced_id() const { return announced_id_; }
  uint16_t lan_rank() const { return lan_rank_; }
  uint32_t first_answer_tick() const { return first_answer_tick_; }
  uint32_t peers_known_tick() const { return peers_known_tick_; }
  conn_t listen_conn() const { return listen_conn_; }
  uint16_t peer_port() const { return own_.id.port; }
  upnp_mapping_t upnp_mapping() const { return upnp_mapping_; }
  const std::string& source_path() const { return source_path_; }
  timer_table& timers() { return timers_; }
  counter_table& counters() { return counters_; }
  rate_meter& peer_meter() { return peer_down_; }
  rate_meter& http_meter() { return http_down_; }
  transfer_meter& transfer() { return sent_; }
  window_meter& all_received() { return all_recv_; }
  download_activity& activity() { return activity_; }
  I_storage* storage() { return storage_.get(); }
  I_download_source* source() { return source_.get(); }
  const std::map<job_key, http_job>& http_jobs() const { return http_jobs_; }
  // The start frame last fed; nullopt-like: false while nothing was fed.
  bool fed_segment(int64_t* out) const {
    if (fed_segment_.empty()) return false;
    *out = *fed_segment_.begin();
    return true;
  }
  bool has_meta_data() const { return meta_data_ != nullptr; }
  I_nat_module* nat() { return nat_.get(); }
  C_time_server* time_server() { return time_server_.get(); }
  C_tracker* tracker() { return tracker_.get(); }
  C_log_server* log_server() { return log_server_.get(); }
  peer_map& ready_peers() { return ready_peers_; }
  peer_map& pending_peers() { return pending_peers_; }
  conn_t lan_leader() const { return activity_.lan_leader; }
  // The union of the block bitmaps that ready peers announced for a segment; empty when none did.
  segment_bitmap peer_blocks(int64_t start_frame) const;
  const C_config_session* config_section(const std::string& name) const {
    return config_.get_section(name);
  }

 protected:
  create_params params_;
  I_data_recver* sink_ = nullptr;  // not owned

 private:
  uint32_t tick() const;
  int64_t unix_now() const;
  int32_t setting(const char* section, const char* key, int32_t def) const;
  bool step_due(const char* name, const char* key, uint32_t now);

  void task_check(uint32_t now);
  // Task check (download_tasks.cc).
  int32_t task_timeout() const;
  int32_t buffered() const;
  int32_t pending_count();
  bool retry_paused(int64_t start_frame, uint32_t now) const;
  void meta_check(uint32_t now);
  void http_schedule(uint32_t now);
  bool choose_http_segment(uint32_t now, int64_t* chosen);
  void http_decision(uint32_t now);
  void feed_next_segment(uint32_t now);
  void feed_segment(I_file* file);
  void task_drop(uint32_t now);
  void end_task(source_task* task);
  void store_segment(I_file* file, const uint8_t* data, uint32_t size);
  void send_to_ready(const uint8_t* frame, uint32_t length);
  void log_tick(uint32_t now);
  void runtime_check(uint32_t now);
  // The "peer" step: handshakes of connected peers, and the close of those past the deadline.
  void send_handshakes(uint32_t now);
  // Peer scheduling (peer_schedule.cc).
  void connect_peers(uint32_t now);
  // True when a connect was started for the entry.
  bool connect_peer_entry(const peer_id& id, known_peer& entry);
  void peer_query_round(uint32_t now);
  void lan_check();
  void merge_peers(const uint8_t* records, uint32_t count);

  void first_answer_setup(uint32_t public_ip, bool own_port, uint32_t now);
  void read_segment_lines(std::string_view rest);
  void read_segment_line(std::string_view line, int64_t server_time, int64_t local_time);
  // Enters the own record into known_peers and hands it to the tracker.
  void announce_own_record();

  // Peer connections (download_module.cc).
  std::unique_ptr<peer_context> new_peer_context(bool outgoing);
  void accept_peer(socket_t s, uint32_t remote_ip, uint16_t remote_port);
  void peer_connect_result(socket_t s, conn_t pending, peer_context* ctx);
  I_dataHandler* client_for(const conn_ctx* c) const;
  bool peer_data(conn_t c, const uint8_t* data, uint32_t len, peer_context* ctx);
  void close_peer(conn_t c);
  // The known entry of `id` no longer uses `closed`: it points at another ready connection of
  // that peer when there is one, else at none.
  void release_known(const peer_id& id, conn_t closed);
  // A connect we started on the entry of `id` ended before the handshake completed.
  void connect_failed(const peer_id& id, conn_t pending);

  // Peer messages (peer_serve.cc).
  void send_segment_bitmaps(peer_context* ctx);
  // The peer's bitmap of a segment, created empty; null when a new one would pass
  // kMaxPeerBitmaps.
  segment_bitmap* peer_bitmap(peer_context* ctx, int64_t start_frame);
  bool on_block_have(peer_context* ctx, const uint8_t* p, uint32_t n);
  bool on_segment_have(peer_context* ctx, const uint8_t* p, uint32_t n);
  bool on_segment_bitmaps(peer_context* ctx, const uint8_t* p, uint32_t n);
  bool on_data_request(peer_context* ctx, const uint8_t* p, uint32_t n);
  void answer_request(peer_context* ctx, uint64_t request_id, uint8_t kind, const uint8_t* data,
                      int32_t length);
  bool on_data_block(peer_context* ctx, const uint8_t* p, uint32_t n);
  bool on_data_ack(peer_context* ctx, const uint8_t* p, uint32_t n);
  bool on_peer_query(peer_context* ctx, const uint8_t* p, uint32_t n);
  bool on_peer_list_reply(peer_context* ctx, const uint8_t* p, uint32_t n);

  download_env env_;
  time_ids transfer_ids_;  // ids of the data blocks sent to peers

  std::unique_ptr<I_nat_module> nat_;
  std::unique_ptr<I_download_source> source_;  // the HTTP source, made by meta_check
  std::unique_ptr<C_tracker> tracker_;
  std::unique_ptr<C_time_server> time_server_;
  std::unique_ptr<C_log_server> log_server_;
  std::unique_ptr<I_storage> storage_;

  std::map<peer_id, known_peer> known_peers_;
  peer_id announced_id_;
  uint32_t first_answer_tick_ = 0;
  uint32_t first_feed_tick_ = 0;
  uint32_t peers_known_tick_ = 0;
  conn_t listen_conn_ = 0;
  uint16_t lan_rank_ = 0;
  peer_record own_;
  uint32_t module_phase_ = 0;  // 0 created, 1 answered, 2 nat_known, 4 peers_known
  std::string source_path_;
  std::map<job_key, http_job> http_jobs_;
  std::map<source_task*, job_key> http_tasks_;
  std::map<request_key, peer_request> peer_requests_;
  std::map<uint64_t, request_key> request_ids_;
  std::set<int64_t> fed_segment_;  // empty until the first feed, then the one start frame fed last
  std::map<int64_t, uint32_t> retry_after_;  // start frame (-1 meta.dat) -> tick of its last failure
  peer_map pending_peers_;
  peer_map ready_peers_;
  timer_table timers_;
  counter_table counters_;
  std::string parser_text_;
  C_config_parser config_;
  std::map<std::string, uint32_t> step_timers_;
  std::unique_ptr<uint8_t[]> meta_data_;
  uint32_t meta_size_ = 0;
  rate_meter peer_down_{kMeterWindow};
  rate_meter http_down_{kMeterWindow};
  transfer_meter sent_{kMeterWindow};
  window_meter all_recv_{kAllReceivedWindow};
  download_activity activity_;
  upnp_mapping_t upnp_mapping_ = 0;
};

}  // namespace livepeer
