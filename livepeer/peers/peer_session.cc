/*
 * Runs one peer connection from raw received bytes. on_data appends to buffer_ and completes the
 * handshake while connect_state is 1: the launching side uses read_answer and the other side uses
 * accept_request. It then passes each complete type-0 frame to the handler through next_frame.
 * Progress is kept in the counter table state_ (connect_state, launched, shake_state, error_code,
 * logout, busy_break). start must run before send_handshake or on_data, because it sets
 * connect_state to 1 and stores the ids, the own record and the context. Outgoing bytes leave only
 * through handler_->send_to_peer.
 */
#include "peers/peer_session.h"

#include <cstring>
#include <memory>
#include <new>

#include "shared/coding.h"

namespace livepeer {
namespace {

// Only the four characters are sent; the terminator is not.
constexpr char kMagic[] = "PEER";
constexpr char kVersion[] = "1.03";
constexpr uint32_t kSmallFrame = 512;  // frames up to this size are cut into a buffer on the stack

// The 43 bytes every handshake starts with.
void put_head(std::string& out, uint16_t total, uint16_t rank, const peer_record& own,
              uint8_t kind) {
  // The head is laid out as magic at 0-3, version at 4-7, total at 8-9, rank at 10-11, record at
  // 12-41 and kind at 42: 4+4+2+2+30+1 = 43 = kHandshakeSize.
  out.append(kMagic, 4);
  out.append(kVersion, 4);
  orvo::PutFixed16LE(out, total);
  orvo::PutFixed16LE(out, rank);
  uint8_t record[peer_record::kWireSize];
  own.encode(record);
  out.append(reinterpret_cast<const char*>(record), sizeof record);
  out.push_back(char(kind));
}

// total_length and the record are left to the callers.
bool same_head(const uint8_t* h, uint8_t kind) {
  return h[42] == kind && std::memcmp(h, kMagic, 4) == 0 && std::memcmp(h + 4, kVersion, 4) == 0;
}

}  // namespace

C_peer_session::C_peer_session(I_peer_protocol_handler* handler, uint16_t lan_rank)
    : handler_(handler), own_rank_(lan_rank) {}

void C_peer_session::start(const stream_ids& ids, const peer_record& own, peer_context* ctx,
                           bool launched) {
  ctx_ = ctx;
  program_id_ = ids.program_id;
  stream_id_ = ids.stream_id;
  own_ = own;
  state_.set("launched", launched ? 1 : 0);
  state_.set("connect_state", 1);
}

std::string C_peer_session::encode_request(const stream_ids& ids, uint16_t lan_rank,
                                           const peer_record& own) {
  // For stream "s1" and program "p7" the path is "s1/p7", so total_length = 43 + 5 = 48.
  const std::string path = ids.stream_id + "/" + ids.program_id;
  std::string out;
  put_head(out, uint16_t(kHandshakeSize + path.size()), lan_rank, own, kRequestKind);
  return out + path;
}

std::string C_peer_session::encode_answer(uint16_t lan_rank, const peer_record& own) {
  std::string out;
  put_head(out, kHandshakeSize, lan_rank, own, kAnswerKind);
  return out;
}

void C_peer_session::send_handshake() {
  // Only the launching side sends, and only before any handshake. shake_state 1 makes a second
  // call send nothing.
  if (state_.get("connect_state") != 1 || state_.get("launched") != 1 ||
      state_.get("shake_state") != 0)
    return;
  const std::string request = encode_request({program_id_, stream_id_}, own_rank_, own_);
  handler_->send_to_peer(ctx_, reinterpret_cast<const uint8_t*>(request.data()),
                         uint32_t(request.size()));
  state_.set("shake_state", 1);
}

void C_peer_session::take_remote(const uint8_t* handshake) {
  // These are the offsets put_head wrote: rank at 10, record at 12.
  remote_rank_ = orvo::DecodeFixed16LE(handshake + 10);
  remote_ = peer_record::decode(handshake + 12);
  // connect_state 2 makes ready() true and keeps on_data from parsing another handshake.
  state_.set("shake_state", 2);
  state_.set("connect_state", 2);
}

bool C_peer_session::accept_request() {
  // The head is peeked, not consumed, so a partial request stays buffered until total bytes have
  // arrived. Checking against kMaxRequest first bounds the stack array below.
  if (buffer_.size() < kHandshakeSize) return false;
  uint8_t head[kHandshakeSize];
  buffer_.peek(head, sizeof head);
  const uint32_t total = orvo::DecodeFixed16LE(head + 8);
  if (total > kMaxRequest) {
    fail(kLongRequest);
    return false;
  }
  if (buffer_.size() < total) return false;
  uint8_t request[kMaxRequest];
  // Exactly total bytes are taken, so any frames sent right behind the request remain in buffer_.
  buffer_.consume(total, request);
  // The length is checked first: a request shorter than the fixed part was consumed only that
  // far, so its kind and path are never read.
  const size_t path = stream_id_.size() + 1 + program_id_.size();
  if (total != kHandshakeSize + path || !same_head(request, kRequestKind) ||
      std::memcmp(request + kHandshakeSize, stream_id_.data(), stream_id_.size()) != 0 ||
      request[kHandshakeSize + stream_id_.size()] != '/' ||
      std::memcmp(request + kHandshakeSize + stream_id_.size() + 1, program_id_.data(),
                  program_id_.size()) != 0) {
    fail(kBadRequest);
    return false;
  }
  take_remote(request);
  // The answer goes out only after the request matched and the remote record was stored.
  const std::string answer = encode_answer(own_rank_, own_);
  handler_->send_to_peer(ctx_, reinterpret_cast<const uint8_t*>(answer.data()),
                         uint32_t(answer.size()));
  return true;
}

bool C_peer_session::read_answer() {
  // An answer has a fixed size, so all 43 bytes are consumed as soon as they are there. Its
  // total_length field must equal 43.
  if (buffer_.size() < kHandshakeSize) return false;
  uint8_t answer[kHandshakeSize];
  buffer_.consume(kHandshakeSize, answer);
  if (!same_head(answer, kAnswerKind) || orvo::DecodeFixed16LE(answer + 8) != kHandshakeSize) {
    fail(kBadAnswer);
    return false;
  }
  take_remote(answer);
  return true;
}

void C_peer_session::on_data(const uint8_t* bytes, uint32_t length) {
  // Once a fault is recorded, later bytes are neither buffered nor parsed.
  if (error_code() != 0) return;
  if (length && !buffer_.append(bytes, length)) {
    fail(kRefusedMessage);  // the bytes cannot be kept: the stream would have a hole
    return;
  }
  if (state_.get("connect_state") == 1) {
    // When the handshake is not complete yet, the received bytes stay in buffer_ for the next
    // call.
    const bool done = state_.get("launched") == 1 ? read_answer() : accept_request();
    if (!done) return;
    if (!handler_->on_peer_ready(ctx_)) {
      fail(kRefusedPeer);
      return;
    }
  }
  // Delivers every complete frame already buffered. It stops at a partial frame, a logout or
  // busy_break frame, or a fault.
  while (next_frame()) {
  }
}

bool C_peer_session::next_frame() {
  if (buffer_.size() < kFrameHead) return false;
  uint8_t head[kFrameHead];
  buffer_.peek(head, sizeof head);
  // The frame head is the type byte followed by the u32 total length at offset 1.
  const uint32_t total = orvo::DecodeFixed32LE(head + 1);
  if (total < kFrameHead) {
    fail(kBadFrameSize);
    return false;
  }
  // Only the 5-byte head of these frames is dropped, whatever total says. Returning false leaves
  // any later frames buffered until the next on_data.
  if (head[0] == 1 || head[0] == 2) {
    buffer_.discard(kFrameHead);
    state_.set(head[0] == 1 ? "logout" : "busy_break", 1);
    return false;
  }
  if (head[0] != 0) {
    fail(kBadFrameType);
    return false;
  }
  // The upper limit is checked before waiting for the body, so no message frame above 0xA00000
  // bytes is ever awaited or allocated.
  if (total > kMaxFrame) {
    fail(kBadFrameSize);
    return false;
  }
  if (buffer_.size() < total) return false;
  buffer_.discard(kFrameHead);
  const uint32_t length = total - kFrameHead;
  // Payloads up to 512 bytes use the stack array and larger ones use a heap buffer. Both are
  // released when next_frame returns, so the payload pointer is valid only during on_message.
  uint8_t small[kSmallFrame];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* payload = small;
  if (length > kSmallFrame) {
    large.reset(new (std::nothrow) uint8_t[length]);
    if (!large) {
      fail(kRefusedMessage);
      return false;
    }
    payload = large.get();
  }
  buffer_.consume(length, payload);
  if (!handler_->on_message(ctx_, payload, length)) {
    fail(kRefusedMessage);
    return false;
  }
  return true;
}

bool C_peer_session::send_message(const uint8_t* payload, uint32_t length) {
  // This keeps length + 5 within kMaxFrame, so the sum cannot overflow: a payload of 0xA00000 - 5
  // bytes gives exactly the largest frame.
  if (length > kMaxFrame - kFrameHead) return false;
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[length + kFrameHead]);
  if (!frame) return false;
  frame[0] = 0;
  // The total counts the head too: a 10-byte payload is sent as type 0, total 15, then the 10
  // bytes.
  orvo::EncodeFixed32LE(frame.get() + 1, length + kFrameHead);
  if (length) std::memcpy(frame.get() + kFrameHead, payload, length);
  handler_->send_to_peer(ctx_, frame.get(), length + kFrameHead);
  return true;
}

}  // namespace livepeer
