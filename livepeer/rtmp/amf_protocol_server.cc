/*
 * Acts as the server side of one RTMP player connection: the plain handshake, chunk reassembly,
 * answers to connect, createStream and play, and chunked sending of status and media. feed appends
 * the engine's bytes to input_, answers C0 and C1 once, then swallows C2 and sends the window and
 * bandwidth controls. After that, parse_chunks takes whole chunks, and each finished message goes
 * to dispatch. dispatch sets the incoming chunk size, answers user controls and hands commands to
 * dispatch_command. Once play names a stream, playing_ lets send_media pass the cache's messages,
 * which send_message re-chunks at out_chunk_.
 */
#include "rtmp/amf_protocol_server.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {
namespace {

// Basic plus message header sizes for chunk formats 0 to 3, indexed by the top two bits of the
// first byte.
constexpr uint32_t kHeaderSizes[4] = {12, 8, 4, 1};
constexpr uint32_t kNoTimestamp = 0xFFFFFF;  // an extended timestamp follows
constexpr uint8_t kControlChunkStream = 2;
constexpr uint8_t kStatusChunkStream = 4;
constexpr uint32_t kWindowSize = 2500000;

enum : uint8_t {
  kSetChunkSize = 1,
  kAcknowledgement = 3,
  kUserControl = 4,
  kWindowAckSize = 5,
  kSetPeerBandwidth = 6,
  kAudio = 8,
  kVideo = 9,
  kAmf3Command = 17,
  kData = 18,
  kCommand = 20,
  kAggregate = 22,
};

bool is_media(uint8_t type) { return type == kAudio || type == kVideo || type == kAggregate; }

std::unique_ptr<I_value> number(double v) { return std::make_unique<_AMF_double>(v); }
std::unique_ptr<I_value> text(const std::string& v) { return std::make_unique<_AMF_string>(v); }

// A transaction id that is missing or not a number is answered as 0.
double transaction_of(const amf_invoke& request) {
  const _AMF_double* t = amf_cast<_AMF_double>(request.first.get());
  return t ? t->value : 0.0;
}

// Only a format-0 header carries a message stream id (little-endian, bytes 8-11); any other header
// gives 0.
uint32_t message_stream_of(const uint8_t* header) {
  return (header[0] >> 6) == 0 ? orvo::DecodeFixed32LE(header + 8) : 0;
}

void print_rule() { platform::out_printf("\n%s", std::string(84, '=').c_str()); }

}  // namespace

C_amf_protocol_server::C_amf_protocol_server(I_amf_net_io* io) : io_(io) {}

C_amf_protocol_server* create_amf_protocol_server(I_amf_net_io* io) {
  return new (std::nothrow) C_amf_protocol_server(io);
}

bool C_amf_protocol_server::feed(const uint8_t* data, uint32_t length) {
  // Bytes that cannot be stored end the connection. An empty call still parses what is already
  // held.
  if (length > 0 && (!data || !input_.append(data, length))) return false;
  if (!handshake_answered_) {
    // Nothing is answered until C0 and all of C1 have arrived.
    if (input_.size() < 1 + kHandshakeSize) return true;
    // S0 echoes C0, S1 is all zero (the plain handshake), S2 repeats C1.
    std::vector<uint8_t> answer(1 + 2 * kHandshakeSize, 0);
    // C0 goes into the S0 slot and C1 into the S2 slot, which leaves S1 all zero.
    input_.consume(1, answer.data());
    input_.consume(kHandshakeSize, answer.data() + 1 + kHandshakeSize);
    platform::out_printf("SND ACK");
    handshake_answered_ = true;
    if (!io_->send(answer.data(), uint32_t(answer.size()))) return false;
    // A client that sent C2 (and more) without waiting must not wait for a block of its own.
  }
  if (!connected_) {
    // C2 may arrive in the same feed as C1 or later; its bytes are dropped unread.
    if (input_.size() < kHandshakeSize) return true;
    input_.discard(kHandshakeSize);  // C2, unread
    connected_ = true;
    platform::out_printf(" CONNECTED\n");
    uint8_t p[6] = {};
    // Window acknowledgement size, then set peer bandwidth using the same four bytes plus a
    // limit-type byte, then a user-control stream begin whose six bytes are all zero.
    amf_write32(p, kWindowSize);
    send_message(p, 4, kControlChunkStream, 0, kWindowAckSize, 0);
    p[4] = 2;  // dynamic limit
    send_message(p, 5, kControlChunkStream, 0, kSetPeerBandwidth, 0);
    uint8_t begin[6] = {};  // stream begin, message stream 0
    send_message(begin, 6, kControlChunkStream, 0, kUserControl, 0);
  }
  return parse_chunks();
}

bool C_amf_protocol_server::parse_chunks() {
  for (;;) {
    // -1 ends the connection, 0 waits for more bytes, and 1 takes the next chunk.
    const int r = parse_one();
    if (r < 0) return false;
    if (r == 0) return true;
  }
}

int C_amf_protocol_server::parse_one() {
  uint8_t h[12];
  // The header is peeked rather than taken, so an incomplete chunk stays in input_ for the next
  // feed.
  const uint32_t have = input_.peek(h, sizeof h);
  if (have == 0) return 0;
  const int fmt = h[0] >> 6;
  const uint8_t cs = h[0] & 0x3F;
  const uint32_t hsize = kHeaderSizes[fmt];
  if (have < hsize) return 0;

  auto it = chunk_streams_.find(cs);
  // Formats 2 and 3 reuse the stored header of their chunk stream. Without one the input cannot be
  // parsed, and the connection ends.
  if (fmt >= 2 && it == chunk_streams_.end()) {
    platform::out_printf("\nunknown amf type: %.2X %s", unsigned(h[0]), "server ===> client");
    input_.discard(hsize);
    return -1;
  }
  // Formats 0 and 1 read the 24-bit timestamp from this header, the others from the stored one.
  // The value 0xFFFFFF adds four extended-timestamp bytes.
  const uint8_t* ts_field = fmt <= 1 ? h + 1 : it->second.header + 1;
  const uint64_t header_total = hsize + (amf_read24(ts_field) == kNoTimestamp ? 4 : 0);

  chunk_stream_state* st;
  uint32_t part;
  if (fmt <= 1) {
    const uint32_t length = amf_read24(h + 4);
    // An announced length above kMaxIncomingMessage ends the connection before any of it is
    // buffered.
    if (length > kMaxIncomingMessage) {
      platform::out_printf("\nmessage of %u bytes refused", length);
      return -1;
    }
    // A chunk carries at most in_chunk_ bytes. For example, with in_chunk_ at 128, a 300-byte
    // message arrives as 128 bytes, then 128 and 44 in format-3 chunks.
    part = std::min(in_chunk_, length);
    // Nothing is consumed until the whole chunk, header included, is held.
    if (input_.size() < header_total + part) return 0;
    uint8_t stored[12] = {};
    std::copy(h, h + hsize, stored);
    // A format-1 header has no message stream of its own: it continues a format-0 predecessor
    // of the same type.
    if (fmt == 1 && it != chunk_streams_.end() && (it->second.header[0] >> 6) == 0 &&
        it->second.header[7] == h[7]) {
      stored[0] = it->second.header[0];
      std::copy(it->second.header + 8, it->second.header + 12, stored + 8);
    }
    st = &chunk_streams_[cs];
    std::copy(stored, stored + 12, st->header);
    // A new message header discards any partial payload of this chunk stream and releases its
    // memory.
    st->payload.clear();
    st->payload.shrink_to_fit();
  } else {
    st = &it->second;
    const uint32_t length = amf_read24(st->header + 4);
    // A continuation carries what remains of the stored length, capped by in_chunk_.
    part = std::min<uint64_t>(in_chunk_, length - st->payload.size());
    if (input_.size() < header_total + part) return 0;
  }
  input_.discard(uint32_t(header_total));
  const size_t at = st->payload.size();
  st->payload.resize(at + part);
  input_.consume(part, st->payload.data() + at);

  if (st->payload.size() == amf_read24(st->header + 4)) {
    // The header stays: a format-3 chunk then starts the next message of this length and type.
    uint8_t header[12];
    std::copy(st->header, st->header + 12, header);
    // The payload is moved out and the header copied before dispatch, which may change state.
    std::vector<uint8_t> payload = std::move(st->payload);
    st->payload.clear();
    dispatch(header, payload);
  }
  return 1;
}

void C_amf_protocol_server::dispatch(const uint8_t* h, const std::vector<uint8_t>& payload) {
  const int fmt = h[0] >> 6;
  char desc[160];
  // Builds one log line from the fields this header format carries.
  int n = std::snprintf(desc, sizeof desc, "amf_obj_id:%-2d", h[0] & 0x3F);
  if (fmt <= 2) n += std::snprintf(desc + n, sizeof desc - n, ", time stamp:%-8d", int(amf_read24(h + 1)));
  if (fmt <= 1)
    n += std::snprintf(desc + n, sizeof desc - n, ", object size:%-8d, obj type:0x%.2X",
                       int(amf_read24(h + 4)), unsigned(h[7]));
  if (fmt == 0)
    std::snprintf(desc + n, sizeof desc - n, ", NetStream Id:%d", int(orvo::DecodeFixed32LE(h + 8)));
  platform::out_printf("\nserver ===> client:%s\n", desc);

  const uint8_t type = h[7];
  switch (type) {
    case kSetChunkSize: {
      if (payload.size() < 4) {
        platform::out_printf("\nset chunk size too short: %u bytes", unsigned(payload.size()));
        break;
      }
      const uint32_t size = amf_read32(payload.data());
      // A zero size or one with the top bit set is ignored. Otherwise every later incoming chunk
      // is cut at this size.
      if (size == 0 || (size & 0x80000000u)) {
        platform::out_printf("\nset chunk size %u ignored", size);
        break;
      }
      in_chunk_ = size;
      break;
    }
    case kUserControl:
      on_user_control(h, payload);
      break;
    case kCommand:
    case kData:
    case kAmf3Command: {
      // AMF3 command messages begin with one format byte, which is skipped so the rest decodes as
      // AMF0.
      size_t skip = 0;
      if (type == kCommand) {
        platform::out_printf("\n\ninvoke: server ===> client");
      } else if (type == kData) {
        platform::out_printf("\n\nobject meta:");
      } else {
        platform::out_printf("\n\nresult: server ===> client");
        skip = 1;
      }
      if (payload.size() < skip) {
        platform::out_printf("\ncommand too short");
        break;
      }
      dispatch_command(h, payload.data() + skip, payload.size() - skip);
      break;
    }
    // Acknowledgements, window and bandwidth controls and any media from the player are taken
    // without action.
    case kAcknowledgement:
    case kWindowAckSize:
    case kSetPeerBandwidth:
    case kAudio:
    case kVideo:
    case kAggregate:
      break;
    default: {
      // Other message types are only logged as hex, 16 bytes per line.
      for (size_t i = 0; i < payload.size(); i += 16) {
        std::string line;
        for (size_t j = i; j < payload.size() && j < i + 16; ++j) {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%.2X ", unsigned(payload[j]));
          line += hex;
        }
        platform::out_printf("\n %s", line.c_str());
      }
      break;
    }
  }
  print_rule();
}

void C_amf_protocol_server::on_user_control(const uint8_t* h, const std::vector<uint8_t>& p) {
  if (p.size() < 2) {
    platform::out_printf("\nuser control too short: %u bytes", unsigned(p.size()));
    return;
  }
  const uint16_t event = amf_read16(p.data());
  // Only ping request (6) and set buffer length (3) are answered; each needs a 2-byte event id and
  // 4 bytes of data.
  if (event != 6 && event != 3) return;
  if (p.size() < 6) {
    platform::out_printf("\nuser control event %u too short: %u bytes", unsigned(event),
                         unsigned(p.size()));
    return;
  }
  const uint8_t cs = h[0] & 0x3F;
  uint8_t answer[6];
  if (event == 6) {  // ping request: the same timestamp back
    // Event 7, the ping response, sent back on the chunk stream the request came on.
    amf_write16(answer, 7);
    std::copy(p.begin() + 2, p.begin() + 6, answer + 2);
    send_message(answer, 6, cs, 0, kUserControl, 0);
  } else if (amf_read32(p.data() + 2) == 1) {  // set buffer length of our one stream
    // Event 0, stream begin, for stream 1.
    amf_write16(answer, 0);
    amf_write32(answer + 2, 1);
    send_message(answer, 6, cs, 0, kUserControl, 0);
  }
}

void C_amf_protocol_server::dispatch_command(const uint8_t* h, const uint8_t* body, size_t len) {
  std::unique_ptr<amf_invoke> inv = decode_amf_invoke(body, len);
  if (!inv) {
    platform::out_printf("\nscript parse error!");
    return;
  }
  // _result needs no answer. closeStream and deleteStream stop send_media until another play. Each
  // parsed command is printed after it is handled.
  const std::string& name = inv->name;
  if (name == "connect") {
    on_connect(h, *inv);
  } else if (name == "createStream") {
    on_create_stream(h, *inv);
  } else if (name == "play") {
    on_play(*inv);
  } else if (name == "_result") {
  } else if (name == "closeStream" || name == "deleteStream") {
    playing_ = false;
  } else {
    platform::out_printf("unknown invoke: \n");
  }
  print_amf_invoke(*inv);
}

void C_amf_protocol_server::on_connect(const uint8_t* h, const amf_invoke& request) {
  const _AMF_string* app = nullptr;
  const _AMF_double* encoding = nullptr;
  for (const auto& v : request.further) {
    const _AMF_object* obj = amf_cast<_AMF_object>(v.get());
    if (!obj) continue;
    // The first objects that carry app and objectEncoding are used; a connect without app gets no
    // answer.
    if (!app) app = amf_cast<_AMF_string>(obj->find("app"));
    if (!encoding) encoding = amf_cast<_AMF_double>(obj->find("objectEncoding"));
  }
  if (!app) return;
  playing_ = false;
  // The app name becomes the program id, and a new connect stops any earlier play.
  ids_.program_id = app->value;

  amf_invoke answer;
  answer.name = "_result";
  answer.first = number(transaction_of(request));
  auto server = std::make_unique<_AMF_object>();
  server->add("fmsVer", text("FMS/3,0,1,123"));
  server->add("capabilities", number(31.0));
  auto info = std::make_unique<_AMF_object>();
  info->add("level", text("status"));
  info->add("code", text("NetConnection.Connect.Success"));
  info->add("description", text("Connection succeeded."));
  // The player's encoding is echoed, or 1.0 when it sent none.
  info->add("objectEncoding", number(encoding ? encoding->value : 1.0));
  answer.further.push_back(std::move(server));
  answer.further.push_back(std::move(info));
  // Answered on the chunk stream and message stream the request came on.
  send_invoke(answer, h[0] & 0x3F, kCommand, message_stream_of(h));
}

void C_amf_protocol_server::on_create_stream(const uint8_t* h, const amf_invoke& request) {
  amf_invoke answer;
  answer.name = "_result";
  answer.first = number(transaction_of(request));
  answer.further.push_back(std::make_unique<_AMF_null>());
  // Every createStream gets stream 1.
  answer.further.push_back(number(1.0));
  send_invoke(answer, h[0] & 0x3F, kCommand, 0);
  // Resetting the flag makes the next media on stream 1 start with a full header.
  message_streams_[1] = false;
}

void C_amf_protocol_server::on_play(const amf_invoke& request) {
  const _AMF_string* name = nullptr;
  for (const auto& v : request.further) {
    // The first string argument is the stream name; a play without one is ignored.
    name = amf_cast<_AMF_string>(v.get());
    if (name) break;
  }
  if (!name) return;
  uint8_t size[4];
  amf_write32(size, kPlayChunkSize);
  // The outgoing chunk size changes only if its announcement was queued, so both ends keep cutting
  // at the same size.
  if (send_message(size, 4, kControlChunkStream, 0, kSetChunkSize, 0)) out_chunk_ = kPlayChunkSize;
  ids_.stream_id = name->value;
  playing_ = true;
}

bool C_amf_protocol_server::send_invoke(const amf_invoke& invoke, uint8_t chunk_stream,
                                        uint8_t type, uint32_t message_stream) {
  uint8_t body[kAnswerRoom];
  const size_t n = encode_amf_invoke(invoke, body, sizeof body);
  // An invoke that does not fit kAnswerRoom, or fails to encode, is not sent.
  if (n == 0) return false;
  return send_message(body, uint32_t(n), chunk_stream, 0, type, message_stream);
}

bool C_amf_protocol_server::send_status(const char* code, const std::string& description) {
  amf_invoke status;
  status.name = "onStatus";
  // Transaction 0 and a null argument, on chunk stream 4 and message stream 1. details carries the
  // stream name and clientid the id made by reset.
  status.first = number(0);
  status.further.push_back(std::make_unique<_AMF_null>());
  auto info = std::make_unique<_AMF_object>();
  info->add("level", text("status"));
  info->add("code", text(code));
  info->add("description", text(description));
  info->add("details", text(ids_.stream_id));
  info->add("clientid", text(clientid_));
  status.further.push_back(std::move(info));
  return send_invoke(status, kStatusChunkStream, kCommand, 1);
}

bool C_amf_protocol_server::send_control(const std::string& name) {
  if (name == "reset") {
    // The id is made once per server from the tick count, its bytes from low to high as eight hex
    // digits. For example, tick 0x12345678 gives "78563412". Later resets reuse it.
    if (clientid_.empty()) {
      const uint32_t tick = platform::GetTickCount();
      char id[9];
      std::snprintf(id, sizeof id, "%.2X%.2X%.2X%.2X", tick & 0xFF, (tick >> 8) & 0xFF,
                    (tick >> 16) & 0xFF, tick >> 24);
      clientid_ = id;
    }
    return send_status("NetStream.Play.Reset", "Playing and resetting " + ids_.stream_id + ".");
  }
  if (name == "start") {
    return send_status("NetStream.Play.Start", "Started playing " + ids_.stream_id + ".");
  }
  if (name == "access") {
    amf_invoke access;
    access.name = "|RtmpSampleAccess";
    access.first = std::make_unique<_AMF_byte>(0);
    access.further.push_back(std::make_unique<_AMF_byte>(0));
    // Sent as a data message with two byte values of 0.
    return send_invoke(access, kStatusChunkStream, kData, 1);
  }
  return false;
}

bool C_amf_protocol_server::send_media(const amf_message_view& view) {
  if (!playing_) return false;
  const uint8_t* h = view.header;
  const uint8_t type = h[7];
  // Media and data go on message stream 1 and anything else on stream 0, keeping the cache's chunk
  // stream, timestamp and type.
  const uint32_t stream = is_media(type) || type == kData ? 1 : 0;
  return send_message(view.payload, amf_read24(h + 4), h[0] & 0x3F, amf_read24(h + 1), type,
                      stream);
}

// Splits one message into chunks of out_chunk_ bytes: a 12- or 8-byte header, then one format-3
// byte before each later chunk. For example, 300 bytes at out_chunk_ 128 make 3 chunks in 12 + 300
// + 2 = 314 bytes.
bool C_amf_protocol_server::send_message(const uint8_t* data, uint32_t length, uint8_t chunk_stream,
                                         uint32_t timestamp, uint8_t type,
                                         uint32_t message_stream) {
  if (length > 0 && !data) return false;
  const uint8_t cs = chunk_stream & 0x3F;
  const uint32_t out = out_chunk_;
  // A zero-length message still takes one chunk, its header alone.
  const uint64_t chunks = length == 0 ? 1 : (uint64_t(length) + out - 1) / out;
  uint32_t header_size = 12;
  // Per message stream, not per chunk stream: after the first full header, media continues with
  // format-1 headers whose timestamp is a delta.
  if (is_media(type) && message_stream != 0) {
    // The entry is created false on first use, so the first media message on a stream gets the
    // 12-byte header.
    bool& full_sent = message_streams_[message_stream];
    if (full_sent) header_size = 8;
    full_sent = true;
  }
  std::vector<uint8_t> b;
  // A failed allocation is reported as a failed send.
  try {
    b.resize(size_t(header_size + length + (chunks - 1)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The top two bits give format 0 (0x00) or format 1 (0x40).
  b[0] = uint8_t((header_size == 12 ? 0x00 : 0x40) | cs);
  // Only the low 24 bits of the timestamp are written; no extended timestamp follows.
  amf_write24(&b[1], timestamp & 0xFFFFFF);
  amf_write24(&b[4], length);
  b[7] = type;
  // The message stream id is written little-endian, and only in a full header.
  if (header_size == 12) orvo::EncodeFixed32LE(&b[8], message_stream);
  size_t pos = header_size;
  uint32_t done = 0;
  for (uint64_t i = 0; i < chunks; ++i) {
    if (i > 0) b[pos++] = uint8_t(0xC0 | cs);
    const uint32_t part = std::min(out, length - done);
    if (part) std::copy(data + done, data + done + part, b.begin() + pos);
    pos += part;
    done += part;
  }
  // The whole chunked message goes to the connection in one send.
  return io_->send(b.data(), uint32_t(b.size()));
}

}  // namespace livepeer
