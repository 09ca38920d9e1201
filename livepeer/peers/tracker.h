#pragma once
// The download module's client of its stream's tracker: it announces the module's own peer
// record and hands the peer lists it receives to the module.
//
// For now it keeps the last announced record and opens no connection: it never answers, so its
// counts stay 0.
#include <cstdint>
#include <string>

#include "net/interfaces.h"
#include "peers/peer_record.h"
#include "net/stream_ids.h"

namespace livepeer {

class I_tracker_data_handler {
 public:
  virtual ~I_tracker_data_handler() = default;
  // `count` records of 30 bytes each.
  virtual void on_peers(const uint8_t* records, uint32_t count) = 0;
};

class C_tracker : public I_Handler_base {
 public:
  // `tcp` and `handler` are not owned and outlive the client.
  C_tracker(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
            I_tracker_data_handler* handler);
  ~C_tracker() override = default;
  C_tracker(const C_tracker&) = delete;
  C_tracker& operator=(const C_tracker&) = delete;

  // The module's current own record.
  virtual void set_record(const peer_record& record);
  // 200 replies received.
  virtual uint32_t answers() const { return answers_; }
  virtual uint32_t all_peers_count() const { return all_peers_count_; }
  const peer_record& record() const { return record_; }

  bool step() override { return false; }
  void i_onAccept(conn_t, socket_t, uint32_t, uint16_t, uint32_t, uint16_t) override {}
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t, const uint8_t*, uint32_t, void*) override { return false; }
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  const char* state_text() override { return state_text_.c_str(); }

 protected:
  stream_ids ids_;
  uint32_t ip_;
  uint16_t port_;
  I_tcpModule* tcp_;
  I_tracker_data_handler* handler_;
  peer_record record_;
  uint32_t answers_ = 0;
  uint32_t all_peers_count_ = 0;
  std::string state_text_;
};

}  // namespace livepeer
