#pragma once
// One peer connection's protocol state: the handshake that opens it and the frames that follow.
//
// Handshake (43 bytes, integers little-endian): "PEER", "1.03", u16 total_length, u16 lan_rank,
// the sender's 30-byte peer_record, u8 kind (1 request, 2 answer). A request carries the path
// "<stream_id>/<program_id>" after it (total_length = 43 + path); an answer is exactly 43 bytes.
// Frames: u8 type (0 message, 1 logout, 2 busy_break), u32 total_length (5..0xA00000 with these
// five bytes), then a type-0 frame's payload.
//
// Ownership: the session owns no socket and no context. Its owner hands it every received byte
// and sends what it produces; the handler and the context must outlive the session. A session
// never deletes anything from inside on_data: its handler refuses a peer or a message by
// returning false, and the owner reads error_code() after each on_data.
#include <cstdint>
#include <string>

#include "net/counter_table.h"
#include "net/byte_chain.h"
#include "net/stream_ids.h"
#include "peers/peer_protocol_handler.h"
#include "peers/peer_record.h"

namespace livepeer {

class C_peer_session {
 public:
  static constexpr uint32_t kHandshakeSize = 43;
  static constexpr uint32_t kMaxRequest = 1023;  // a longer request is refused at once
  static constexpr uint32_t kFrameHead = 5;
  static constexpr uint32_t kMaxFrame = 0xA00000;
  static constexpr uint8_t kRequestKind = 1;
  static constexpr uint8_t kAnswerKind = 2;

  // error_code() values.
  enum : int64_t {
    kBadAnswer = 1,     // connecting side: the answer is not a valid answer
    kLongRequest = 2,   // accepting side: total_length 1024 or more
    kBadRequest = 3,    // accepting side: kind, magic, version, length or path differ
    kBadFrameType = 4,  // a frame type other than 0, 1, 2
    kBadFrameSize = 5,  // total_length below 5, or a message frame above kMaxFrame
    kRefusedMessage = 6,
    kRefusedPeer = 11,
  };

  // `handler` is not owned.
  C_peer_session(I_peer_protocol_handler* handler, uint16_t lan_rank);
  C_peer_session(const C_peer_session&) = delete;
  C_peer_session& operator=(const C_peer_session&) = delete;

  // Called once, right after construction: `launched` is true on the side that opened the
  // connection. `ctx` goes back to the handler with every call.
  void start(const stream_ids& ids, const peer_record& own, peer_context* ctx, bool launched);
  // The connecting side's request, once; nothing in any other state.
  void send_handshake();
  // Every block of received bytes, in order.
  void on_data(const uint8_t* bytes, uint32_t length);
  // One message frame around `payload`; false when no buffer could be had (nothing sent).
  bool send_message(const uint8_t* payload, uint32_t length);

  // 0 while sound; else the first fault, for good.
  int64_t error_code() const { return state_.get("error_code"); }
  bool ready() const { return state_.get("connect_state") == 2; }
  const counter_table& state() const { return state_; }
  const peer_record& remote_record() const { return remote_; }
  uint16_t remote_rank() const { return remote_rank_; }
  // Received bytes not yet consumed.
  uint32_t buffered() const { return buffer_.size(); }

  // The handshake bytes, for peers and tests alike.
  static std::string encode_request(const stream_ids& ids, uint16_t lan_rank,
                                    const peer_record& own);
  static std::string encode_answer(uint16_t lan_rank, const peer_record& own);

 private:
  bool accept_request();  // true once the handshake is complete
  bool read_answer();
  // One frame; true when a message was delivered and the next may follow.
  bool next_frame();
  void fail(int64_t code) { state_.set("error_code", code); }
  void take_remote(const uint8_t* handshake);

  I_peer_protocol_handler* const handler_;
  counter_table state_;
  peer_context* ctx_ = nullptr;
  std::string program_id_;
  std::string stream_id_;
  peer_record own_;
  uint16_t own_rank_;
  peer_record remote_;
  uint16_t remote_rank_ = 0;
  byte_chain buffer_;
};

}  // namespace livepeer
