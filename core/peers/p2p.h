#pragma once
// The peer-to-peer source of a download job. For now it finds no peers: it is never active, its
// speed is 0 unless set, and it has 0 download peers. Runs under its job's lock.
#include <cstdint>
#include <string>

#include "download/downloader.h"
#include "rid.h"

class backup;
class node_context;

class p2p final : public downloader {
 public:
  p2p() = default;
  ~p2p() = default;

  void attach(node_context* node) { node_ = node; }
  void set_backup(backup* pool) { pool_ = pool; }
  void set_rid(const rid& id) { rid_ = id; }
  bool active() const { return false; }
  uint32_t download_peer_count() const { return 0; }

  void set_source(const std::string& address, int64_t file_length) override;
  void set_sink(recv_handler* sink) override { sink_ = sink; }
  bool start(uint32_t offset_low, uint32_t offset_high, uint32_t length, uint32_t tick) override;
  void stop() override {}
  void tick(uint32_t) override {}
  bool idle() override { return true; }
  float speed() override { return speed_; }
  // Stands in for the rate of peers that this placeholder does not have (for tests of the job).
  void set_speed(float kilobytes_per_second) { speed_ = kilobytes_per_second; }

  node_context* node() const { return node_; }
  backup* pool() const { return pool_; }
  const rid& resource() const { return rid_; }
  recv_handler* sink() const { return sink_; }

 private:
  node_context* node_ = nullptr;
  backup* pool_ = nullptr;
  rid rid_;
  std::string address_;
  uint64_t file_length_ = 0;
  recv_handler* sink_ = nullptr;
  float speed_ = 0.0f;
};
