#pragma once
// The peer-to-peer source of a download job. Once the scheduler starts it at a unit, it asks the
// candidate pool to find holders of the video's rid; each holder that answers resource_reply to
// one of the pool's queries becomes one of up to 30 download peers, which are sent requests for
// the 1 KB pieces of one 128 KB window. A complete window goes to the scheduler as one unit and
// the window moves on by itself; 5999 ms without a complete window stops the source until the
// scheduler starts it again.
//
// A piece is taken only from the address its download peer answered the query from, only for a
// piece of the window not yet got, and only with its exact length (1024, or the video's tail).
//
// No lock of its own: its handlers run on the receive thread under the engine lock, its tick on
// the timer thread under the engine and job locks. The pool, node and sink are not owned.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/downloader.h"
#include "peers/download_peer.h"
#include "peers/peer_messages.h"
#include "base/rid.h"

class backup;
class node_context;

class p2p final : public downloader {
 public:
  static constexpr int kMaxPeers = 30;
  static constexpr uint32_t kStallMs = 5999;
  static constexpr uint32_t kPeerSilenceMs = 4999;

  p2p();
  ~p2p() = default;

  void attach(node_context* node) { node_ = node; }
  void set_backup(backup* pool) { pool_ = pool; }
  void set_rid(const rid& id) { rid_ = id; }
  bool active() const { return active_; }
  uint32_t download_peer_count() const { return uint32_t(peers_.size()); }

  void set_source(const std::string& address, int64_t file_length) override;
  void set_sink(recv_handler* sink) override { sink_ = sink; }
  // Opens the window at the offset (the length is not used) and answers true; an active source
  // started at its own window's offset keeps the pieces it has.
  bool start(uint32_t offset_low, uint32_t offset_high, uint32_t length, uint32_t tick) override;
  void stop() override;
  void tick(uint32_t t) override;
  bool idle() override { return !active_; }
  float speed() override { return speed_; }
  // A rate beside the peers' (for tests of the job, standing in for peers).
  void set_speed(float kilobytes_per_second) {
    stand_in_speed_ = kilobytes_per_second;
    speed_ = kilobytes_per_second;
  }

  // A received datagram, with the engine lock held; only the types 6, 8, 9 and 11 are handled.
  void p2p_dispatch(uint8_t type, const uint8_t* data, int length, uint32_t ip, uint16_t port);

  node_context* node() const { return node_; }
  backup* pool() const { return pool_; }
  const rid& resource() const { return rid_; }
  recv_handler* sink() const { return sink_; }
  uint64_t window_offset() const { return window_offset_; }
  const piece_window& window() const { return *window_; }
  // The download peer of the id's first word, or null.
  download_peer* find_peer(uint32_t id_word);

 private:
  void on_resource_reply();
  void on_piece_data();
  void on_peer_gone();
  void add_download_peer(const peer_info& holder, uint32_t ip, uint16_t port, uint32_t echoed);
  void remove_peer(std::map<uint32_t, download_peer*>::iterator it);
  // Opens the window at `offset`; at or past the video's end it stops instead.
  void open_window(uint64_t offset);
  // Whether the piece is the window's to take: in it, not got, with its exact length.
  bool acceptable(uint32_t index, uint16_t length) const;
  uint32_t now() const;
  static const message_table<p2p>& table();

  datagram current_;
  std::unique_ptr<download_peer[]> pool_peers_;
  std::vector<int> free_slots_;
  std::map<uint32_t, download_peer*> peers_;
  node_context* node_ = nullptr;
  float speed_ = 0.0f;
  float stand_in_speed_ = 0.0f;
  bool active_ = false;
  rid rid_;
  std::string address_;
  uint64_t file_length_ = 0;
  uint64_t window_offset_ = 0;
  uint32_t last_progress_ = 0;
  std::unique_ptr<piece_window> window_;
  backup* pool_ = nullptr;
  recv_handler* sink_ = nullptr;
};
