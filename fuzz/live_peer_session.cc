// Any bytes as what the other end of a peer connection sends, fed in pieces to a session on the
// accepting or the connecting side, with a handler that takes every peer and every message. The
// first bytes choose the side and the piece sizes. Checks that a fault is final, that the session
// sends nothing but its one handshake, that every message handed on fits in one frame, and that
// what it keeps never exceeds what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "input_plan.h"
#include "peers/peer_context.h"
#include "peers/peer_session.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

class Taker : public livepeer::I_peer_protocol_handler {
 public:
  bool on_peer_ready(livepeer::peer_context*) override {
    ++readies;
    return true;
  }
  bool on_message(livepeer::peer_context*, const uint8_t* payload, uint32_t length) override {
    check(length <= livepeer::C_peer_session::kMaxFrame - livepeer::C_peer_session::kFrameHead);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum ^= payload[i];
    (void)sum;
    received += length + 5;
    return length == 0 || payload[0] != 0xEE;  // some messages are refused
  }
  void send_to_peer(livepeer::peer_context*, const uint8_t* bytes, uint32_t length) override {
    sent.append(reinterpret_cast<const char*>(bytes), length);
  }
  int readies = 0;
  uint64_t received = 0;
  std::string sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace livepeer;
  const bool launched = size > 0 && (data[0] & 1);
  input_plan in;
  if (!split_input(data, size, in)) return 0;
  auto [first, plan, plan_len, p, left] = in;

  peer_record own;
  own.id.ip = own.public_ip = own.local_ip = 0x0A000001;
  own.id.port = 20800;
  const stream_ids ids{"cctv1", "800k"};
  Taker h;
  peer_context ctx;
  C_peer_session s(&h, 3);
  s.start(ids, own, &ctx, launched);
  s.send_handshake();
  const std::string handshake = launched ? C_peer_session::encode_request(ids, 3, own)
                                         : C_peer_session::encode_answer(3, own);
  int64_t fault = 0;
  uint64_t given = 0;
  for (size_t step = 0; left > 0; ++step) {
    size_t piece = size_t(plan[step % plan_len]) * 3 + 1;
    if (piece > left) piece = left;
    s.on_data(p, uint32_t(piece));
    given += piece;
    p += piece;
    left -= piece;
    if (fault) check(s.error_code() == fault);
    fault = s.error_code();
    check(s.buffered() <= given);
    check(h.readies <= 1);
    check(h.received + s.buffered() <= given);
  }
  // The request from the start, or the answer once a request was taken; never anything else.
  check(h.sent.empty() || h.sent == handshake);
  check(launched ? !h.sent.empty() : (h.sent.empty() || h.readies == 1));
  return 0;
}
