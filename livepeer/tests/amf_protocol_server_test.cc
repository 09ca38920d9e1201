// The RTMP server of one connection, through feed, with a net io that keeps every send and a
// clock under the test's control. Expected bytes are built here independently of the server's
// own encoder.
#include "rtmp/amf_protocol_server.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "rtmp_test_bytes.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

using rtmp_test::bytes;
using rtmp_test::hex;
using buf = std::vector<uint8_t>;
using namespace std::string_literals;

// The tick stays at 0x12345678 until a test sets it. The Unix time is fixed and sleeping returns
// at once, so the server's clock-derived output does not change between runs.
class FakeClock : public platform::Clock {
 public:
  // StatusControls reads this tick back as client id "78563412", its four bytes in little-endian
  // order written as hex.
  uint32_t tick = 0x12345678;
  uint32_t tick_ms() override { return tick; }
  int64_t unix_seconds() override { return 1700000000; }
  void sleep_ms(uint32_t) override {}
};

// Keeps each send call as its own buffer, so tests can count sends as well as compare bytes.
// Setting accept to false makes every send report failure.
class CaptureIo : public I_amf_net_io {
 public:
  bool send(const void* data, uint32_t length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    sends.emplace_back(p, p + length);
    return accept;
  }
  std::vector<buf> sends;
  bool accept = true;
};

// --- AMF0 bodies, written by hand ---------------------------------------------------------------

std::string S(const std::string& s) {
  std::string out = "\x02";
  orvo::PutFixed16BE(out, uint16_t(s.size()));
  return out + s;
}
std::string N(double d) {
  uint8_t b[8];
  orvo::EncodeDoubleBE(b, d);
  return "\x00"s + std::string(reinterpret_cast<char*>(b), 8);
}
// Object key: a 2-byte big-endian length and the name, with no type marker, as AMF0 object
// properties are written.
std::string P(const std::string& name) {
  std::string out;
  orvo::PutFixed16BE(out, uint16_t(name.size()));
  return out + name;
}
// AMF0 object: marker 0x03, the key/value pairs, then the 00 00 09 end marker.
std::string O(const std::string& pairs) { return "\x03" + pairs + "\x00\x00\x09"s; }
const std::string NUL = "\x05";
// Boolean marker 0x01 with value 0. The s suffix keeps the NUL byte that a plain literal would cut
// off.
const std::string FALSE_ = "\x01\x00"s;

buf B(const std::string& s) { return buf(s.begin(), s.end()); }

// One message as the wire carries it: a 12-byte header, then chunks of `chunk` bytes.
buf wire(uint8_t cs, uint32_t ts, uint8_t type, uint32_t msid, const buf& body,
         uint32_t chunk = 128, int fmt = 0) {
  buf out;
  out.push_back(uint8_t((fmt << 6) | cs));
  uint8_t f[11];
  orvo::EncodeFixed24BE(f, ts);
  orvo::EncodeFixed24BE(f + 3, uint32_t(body.size()));
  f[6] = type;
  orvo::EncodeFixed32LE(f + 7, msid);
  out.insert(out.end(), f, f + (fmt == 0 ? 11 : fmt == 1 ? 7 : fmt == 2 ? 3 : 0));
  // at == 0 makes an empty body still produce its header once; the break then stops the loop.
  for (size_t at = 0; at < body.size() || at == 0; at += chunk) {
    if (at) out.push_back(uint8_t(0xC0 | cs));
    const size_t n = std::min<size_t>(chunk, body.size() - at);
    out.insert(out.end(), body.begin() + at, body.begin() + at + n);
    if (body.empty()) break;
  }
  return out;
}

buf cat(std::initializer_list<buf> parts) {
  buf out;
  for (const buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The extra pairs go inside the command object, after app and flashVer.
buf connect_body(const std::string& app, const std::string& extra = "", double transaction = 1) {
  return B(S("connect") + N(transaction) + O(P("app") + S(app) + P("flashVer") + S("LNX 9,0,124,2") + extra));
}

// The server's expected reply to connect: _result with the transaction echoed, a properties object
// and an information object carrying the objectEncoding.
buf connect_answer(double transaction, double encoding) {
  return B(S("_result") + N(transaction) +
           O(P("fmsVer") + S("FMS/3,0,1,123") + P("capabilities") + N(31)) +
           O(P("level") + S("status") + P("code") + S("NetConnection.Connect.Success") +
             P("description") + S("Connection succeeded.") + P("objectEncoding") + N(encoding)));
}

// The three messages sent after C2, each on chunk stream 2 with a format-0 header and message
// stream 0. They are window acknowledgement size (type 5), set peer bandwidth (type 6, limit type
// 2) and a user control event 0 for stream 0 (type 4).
buf control_messages() {
  return cat({bytes("02 000000 000004 05 00000000 002625A0"),
              bytes("02 000000 000005 06 00000000 002625A0 02"),
              bytes("02 000000 000006 04 00000000 000000000000")});
}

class AmfProtocolServer : public ::testing::Test {
 protected:
  // Routes the platform clock and log to the fixture, so tests can set the tick and search the
  // logged text.
  void SetUp() override {
    platform::set_clock(&clock_);
    platform::set_log_sink([this](platform::LogChannel, std::string_view t) { log_.append(t); });
  }
  void TearDown() override {
    platform::set_log_sink(nullptr);
    platform::set_clock(nullptr);
  }

  bool feed(const buf& b) { return server_->feed(b.data(), uint32_t(b.size())); }

  // Handshake done and the control messages sent; the sends are forgotten.
  void connect_handshake() {
    // C0 and C1 go in one feed and C2 in the next; connected() becomes true only once C2 is
    // complete.
    buf c0c1(1537, 0x11);
    c0c1[0] = 3;
    ASSERT_TRUE(feed(c0c1));
    ASSERT_TRUE(feed(buf(1536, 0x22)));
    ASSERT_TRUE(server_->connected());
    io_.sends.clear();
  }

  // Connected, connect answered, stream created, playing "s1"; sends forgotten.
  void start_playing() {
    connect_handshake();
    ASSERT_TRUE(feed(wire(3, 0, 20, 0, connect_body("prog"))));
    ASSERT_TRUE(feed(wire(3, 0, 20, 0, B(S("createStream") + N(2) + NUL))));
    ASSERT_TRUE(feed(wire(8, 0, 20, 1, B(S("play") + N(0) + NUL + S("s1")))));
    ASSERT_TRUE(server_->is_playing());
    io_.sends.clear();
  }

  std::string all_sent() const {
    buf all;
    for (const buf& s : io_.sends) all.insert(all.end(), s.begin(), s.end());
    return hex(all);
  }

  FakeClock clock_;
  std::string log_;
  CaptureIo io_;
  // io_ is declared before server_, so it is built first and destroyed last, and the server's
  // pointer to it stays valid.
  std::unique_ptr<C_amf_protocol_server> server_ = std::make_unique<C_amf_protocol_server>(&io_);
};

TEST_F(AmfProtocolServer, HandshakeAnswersAtTheFirstByteAfterC1) {
  buf c1(1536);
  for (size_t i = 0; i < c1.size(); ++i) c1[i] = uint8_t(i * 7 + 1);
  buf opening = cat({buf{3}, c1});
  // 1536 bytes are C0 plus all of C1 but its last byte, so nothing may be sent yet.
  ASSERT_TRUE(server_->feed(opening.data(), 1536));
  EXPECT_TRUE(io_.sends.empty());
  ASSERT_TRUE(server_->feed(opening.data() + 1536, 1));
  ASSERT_EQ(io_.sends.size(), 1u);
  const buf& answer = io_.sends[0];
  ASSERT_EQ(answer.size(), 3073u);
  EXPECT_EQ(answer[0], 3);
  // The answer is S0 (version 3), an all-zero S1, and an S2 that echoes C1 byte for byte.
  EXPECT_EQ(buf(answer.begin() + 1, answer.begin() + 1537), buf(1536, 0));
  EXPECT_EQ(buf(answer.begin() + 1537, answer.end()), c1);
  // The answer is out but the connection is not yet established; that waits for all of C2.
  EXPECT_FALSE(server_->connected());
  EXPECT_NE(log_.find("SND ACK"), std::string::npos);

  // C2 arriving one byte at a time; the control messages follow its last byte.
  for (int i = 0; i < 1535; ++i) ASSERT_TRUE(feed(buf{0x55}));
  EXPECT_EQ(io_.sends.size(), 1u);
  ASSERT_TRUE(feed(buf{0x55}));
  EXPECT_TRUE(server_->connected());
  EXPECT_NE(log_.find(" CONNECTED\n"), std::string::npos);
  io_.sends.erase(io_.sends.begin());
  EXPECT_EQ(all_sent(), hex(control_messages()));
  EXPECT_EQ(io_.sends.size(), 3u);  // each in its own message
}

// 65536 bytes from a linear congruential generator always hold a full C0 and C1, so a 3073-byte
// answer is sent first whatever the bytes are. The feed result is not checked because the rest may
// drop the connection or leave it waiting.
TEST_F(AmfProtocolServer, RandomBytesAreAnsweredThenDroppedOrLeftWaiting) {
  uint32_t x = 12345;
  for (int round = 0; round < 20; ++round) {
    CaptureIo io;
    C_amf_protocol_server server(&io);
    buf junk(65536);
    for (uint8_t& b : junk) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
    server.feed(junk.data(), uint32_t(junk.size()));
    ASSERT_FALSE(io.sends.empty());
    EXPECT_EQ(io.sends[0].size(), 3073u);
  }
}

TEST_F(AmfProtocolServer, RefusedHandshakeAnswerDropsTheConnection) {
  io_.accept = false;
  // Refusing the handshake answer makes feed report the connection as lost.
  EXPECT_FALSE(feed(buf(1537, 3)));
}

TEST_F(AmfProtocolServer, C2AndConnectInOneBlockAreAnsweredInTheSameFeed) {
  ASSERT_TRUE(feed(buf(1537, 3)));
  io_.sends.clear();
  // The connect is answered in the same feed as the C2 that precedes it, after the control
  // messages.
  ASSERT_TRUE(feed(cat({buf(1536, 0), wire(3, 0, 20, 0, connect_body("prog"))})));
  EXPECT_EQ(all_sent(), hex(cat({control_messages(), wire(3, 0, 20, 0, connect_answer(1, 1))})));
  EXPECT_EQ(server_->get_stream_ids().program_id, "prog");
}

TEST_F(AmfProtocolServer, ConnectAnswers) {
  struct connect_case {
    const char* name;
    buf request;
    buf answer;  // empty: no answer
    std::string app;
  };
  // Each case runs on a new server after a one-block handshake. In the format-1 case the 9 is
  // never on the wire, since wire leaves out msid for format 1. A case with an empty answer
  // expects no send and an empty program id.
  const connect_case cases[] = {
      {"app with a slash kept whole, objectEncoding 0 echoed",
       wire(3, 0, 20, 0, connect_body("live/room 1", P("objectEncoding") + N(0))),
       wire(3, 0, 20, 0, connect_answer(1, 0)), "live/room 1"},
      {"objectEncoding absent: 1.0", wire(3, 0, 20, 0, connect_body("a")),
       wire(3, 0, 20, 0, connect_answer(1, 1)), "a"},
      {"message stream of a format-0 request kept", wire(5, 0, 20, 7, connect_body("a", "", 4)),
       wire(5, 0, 20, 7, connect_answer(4, 1)), "a"},
      {"chunk stream 0 is an ordinary one", wire(0, 0, 20, 0, connect_body("a")),
       wire(0, 0, 20, 0, connect_answer(1, 1)), "a"},
      {"format-1 request without predecessor: message stream 0",
       wire(3, 0, 20, 9, connect_body("a"), 128, 1), wire(3, 0, 20, 0, connect_answer(1, 1)), "a"},
      {"transaction not a number: 0",
       wire(3, 0, 20, 0, B(S("connect") + S("x") + O(P("app") + S("a")))),
       wire(3, 0, 20, 0, connect_answer(0, 1)), "a"},
      {"app searched in every object",
       wire(3, 0, 20, 0, B(S("connect") + N(1) + NUL + O(P("x") + NUL) + O(P("app") + S("b")))),
       wire(3, 0, 20, 0, connect_answer(1, 1)), "b"},
      {"no app: no answer", wire(3, 0, 20, 0, B(S("connect") + N(1) + O(P("App") + S("a")))), {}, ""},
      {"numeric app: no answer", wire(3, 0, 20, 0, B(S("connect") + N(1) + O(P("app") + N(3)))), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureIo io;
    C_amf_protocol_server server(&io);
    // 3073 bytes of 3: C0 version 3, then C1 and C2 in one block.
    buf hs = buf(1537 + 1536, 3);
    ASSERT_TRUE(server.feed(hs.data(), uint32_t(hs.size())));
    io.sends.clear();
    ASSERT_TRUE(server.feed(c.request.data(), uint32_t(c.request.size())));
    if (c.answer.empty()) {
      EXPECT_TRUE(io.sends.empty());
    } else {
      ASSERT_EQ(io.sends.size(), 1u);
      EXPECT_EQ(hex(io.sends[0]), hex(c.answer));
    }
    EXPECT_EQ(server.get_stream_ids().program_id, c.app);
  }
}

// Both messages share chunk stream 3 and type 20, so the format-1 connect keeps message stream 6
// from the createStream before it.
TEST_F(AmfProtocolServer, FormatOneInheritsTheMessageStreamOfAFormatZeroPredecessor) {
  connect_handshake();
  ASSERT_TRUE(feed(wire(3, 0, 20, 6, B(S("createStream") + N(2) + NUL))));
  io_.sends.clear();
  // Same type: byte 0 and message stream 6 are taken over, so the connect answer goes on 6.
  ASSERT_TRUE(feed(wire(3, 0, 20, 0, connect_body("a"), 128, 1)));
  ASSERT_EQ(io_.sends.size(), 1u);
  EXPECT_EQ(hex(io_.sends[0]), hex(wire(3, 0, 20, 6, connect_answer(1, 1))));
  // A format-3 chunk then starts a message of the same length and type.
  io_.sends.clear();
  buf again = connect_body("a");
  // 0xC3 is a format-3 basic header on chunk stream 3, so the body must have the same length and
  // type as the connect just before.
  again.insert(again.begin(), 0xC3);
  ASSERT_EQ(again.size(), connect_body("a").size() + 1);  // fits one chunk
  ASSERT_TRUE(feed(again));
  ASSERT_EQ(io_.sends.size(), 1u);
}

TEST_F(AmfProtocolServer, CreateStreamAndPlay) {
  connect_handshake();
  ASSERT_TRUE(feed(wire(3, 0, 20, 0, B(S("createStream") + N(2) + NUL))));
  ASSERT_EQ(io_.sends.size(), 1u);
  // The createStream reply: _result, transaction 2, null, then message stream 1.
  EXPECT_EQ(hex(io_.sends[0]), hex(wire(3, 0, 20, 0, B(S("_result") + N(2) + NUL + N(1)))));
  io_.sends.clear();
  EXPECT_FALSE(server_->is_playing());

  // play without a string: nothing happens.
  ASSERT_TRUE(feed(wire(8, 0, 20, 1, B(S("play") + N(0) + NUL + N(5)))));
  EXPECT_TRUE(io_.sends.empty());
  EXPECT_FALSE(server_->is_playing());

  // play with a stream name and a start of -2000.
  ASSERT_TRUE(feed(wire(8, 0, 20, 1, B(S("play") + N(0) + NUL + S("stream-7") + N(-2000)))));
  ASSERT_EQ(io_.sends.size(), 1u);  // no onStatus here
  // The only reply is a set chunk size of 4096 on chunk stream 2 (type 1, payload 00 00 10 00);
  // the status messages come through send_control.
  EXPECT_EQ(hex(io_.sends[0]), "02 00 00 00 00 00 04 01 00 00 00 00 00 00 10 00");
  EXPECT_EQ(server_->out_chunk_size(), 4096u);
  EXPECT_TRUE(server_->is_playing());
  EXPECT_EQ(server_->get_stream_ids().stream_id, "stream-7");
}

// If the set chunk size cannot be sent, the outgoing size stays 128, yet the play still takes
// effect.
TEST_F(AmfProtocolServer, RefusedSetChunkSizeKeepsTheOutgoingSize) {
  connect_handshake();
  io_.accept = false;
  ASSERT_TRUE(feed(wire(8, 0, 20, 1, B(S("play") + N(0) + NUL + S("s")))));
  EXPECT_EQ(server_->out_chunk_size(), 128u);
  EXPECT_TRUE(server_->is_playing());
}

TEST_F(AmfProtocolServer, LongMessageIsCutIntoChunksOfTheOutgoingSize) {
  buf body(300);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i);
  // The arguments after the length match wire's cs, timestamp, type and msid of 3, 0, 20, 0, which
  // the last check compares against.
  ASSERT_TRUE(server_->send_message(body.data(), 300, 3, 0, 20, 0));
  ASSERT_EQ(io_.sends.size(), 1u);
  const buf& out = io_.sends[0];
  ASSERT_EQ(out.size(), 12u + 128 + 1 + 128 + 1 + 44);
  // Offsets 140 = 12 + 128 and 269 = 140 + 1 + 128 hold the two continuation headers.
  EXPECT_EQ(out[140], 0xC3);
  EXPECT_EQ(out[269], 0xC3);
  EXPECT_EQ(hex(out), hex(wire(3, 0, 20, 0, body)));
}

TEST_F(AmfProtocolServer, MediaHeadersArePerMessageStream) {
  start_playing();
  const buf video = B("video-bytes"), audio = B("audio");
  amf_message_view v{};
  std::memcpy(v.header, bytes("05 000028 00000B 09 00000000").data(), 12);
  v.payload = video.data();
  amf_message_view a{};
  std::memcpy(a.header, bytes("05 000017 000005 08 00000000").data(), 12);
  a.payload = audio.data();
  // The view's header gives chunk stream 5, timestamp, length and type with msid 0; on the wire
  // the msid becomes 1.
  ASSERT_TRUE(server_->send_media(v));
  ASSERT_TRUE(server_->send_media(a));
  ASSERT_EQ(io_.sends.size(), 2u);
  EXPECT_EQ(hex(io_.sends[0]), hex(wire(5, 0x28, 9, 1, video)));
  // The audio follows the video on chunk stream 5, so it goes out with a format-1 header. Its
  // chunk size of 4096 is the outgoing size after play; both bodies fit one chunk.
  EXPECT_EQ(hex(io_.sends[1]), hex(wire(5, 0x17, 8, 1, audio, 4096, 1)));

  // Script data always gets a full header, on message stream 1; other types go on stream 0.
  io_.sends.clear();
  amf_message_view d{};
  std::memcpy(d.header, bytes("05 000000 000005 12 00000000").data(), 12);
  d.payload = audio.data();
  ASSERT_TRUE(server_->send_media(d));
  std::memcpy(d.header, bytes("06 000000 000005 0F 00000000").data(), 12);
  ASSERT_TRUE(server_->send_media(d));
  EXPECT_EQ(hex(io_.sends[0]), hex(wire(5, 0, 18, 1, audio)));
  EXPECT_EQ(hex(io_.sends[1]), hex(wire(6, 0, 15, 0, audio)));

  // A new createStream starts the stream over with a full header.
  io_.sends.clear();
  ASSERT_TRUE(feed(wire(3, 0, 20, 0, B(S("createStream") + N(3) + NUL))));
  io_.sends.clear();
  ASSERT_TRUE(server_->send_media(a));
  EXPECT_EQ(hex(io_.sends[0]), hex(wire(5, 0x17, 8, 1, audio)));
}

TEST_F(AmfProtocolServer, CloseStreamStopsMediaWithoutClosing) {
  // Both command names run the same checks, each on a fresh server created at the end of the
  // round.
  for (const char* name : {"closeStream", "deleteStream"}) {
    SCOPED_TRACE(name);
    start_playing();
    ASSERT_TRUE(feed(wire(8, 0, 20, 1, B(S(name) + N(0) + NUL))));
    EXPECT_FALSE(server_->is_playing());
    EXPECT_TRUE(io_.sends.empty());
    const buf p = B("x");
    amf_message_view v{};
    std::memcpy(v.header, bytes("05 000000 000001 09 00000000").data(), 12);
    v.payload = p.data();
    // send_media reports failure and sends nothing once the stream is closed.
    EXPECT_FALSE(server_->send_media(v));
    EXPECT_TRUE(io_.sends.empty());
    // The connection goes on: a new play is answered.
    ASSERT_TRUE(feed(wire(8, 0, 20, 1, B(S("play") + N(0) + NUL + S("s2")))));
    EXPECT_TRUE(server_->is_playing());
    io_.sends.clear();
    server_ = std::make_unique<C_amf_protocol_server>(&io_);
  }
}

TEST_F(AmfProtocolServer, UserControl) {
  connect_handshake();
  // Ping request: the same 4 bytes come back as a ping response, on the request's chunk stream.
  ASSERT_TRUE(feed(wire(2, 0, 4, 0, bytes("0006 0A0B0C0D"))));
  ASSERT_EQ(io_.sends.size(), 1u);
  EXPECT_EQ(hex(io_.sends[0]), hex(wire(2, 0, 4, 0, bytes("0007 0A0B0C0D"))));
  io_.sends.clear();
  // Set buffer length: answered with stream begin for message stream 1 only.
  ASSERT_TRUE(feed(wire(2, 0, 4, 0, bytes("0003 00000001 00000BB8"))));
  ASSERT_EQ(io_.sends.size(), 1u);
  EXPECT_EQ(hex(io_.sends[0]), hex(wire(2, 0, 4, 0, bytes("0000 00000001"))));
  io_.sends.clear();
  // Set buffer length for message stream 2 and user control event 4 get no reply.
  ASSERT_TRUE(feed(wire(2, 0, 4, 0, bytes("0003 00000002 00000BB8"))));
  ASSERT_TRUE(feed(wire(2, 0, 4, 0, bytes("0004 00000001"))));
  EXPECT_TRUE(io_.sends.empty());
}

// send_control takes "start", "reset" and "access"; any other name returns false and sends
// nothing.
TEST_F(AmfProtocolServer, StatusControls) {
  start_playing();
  ASSERT_TRUE(server_->send_control("start"));  // before any reset: an empty client id
  ASSERT_TRUE(server_->send_control("reset"));
  // The client id stays 78563412 from the first reset at tick 0x12345678, even though the tick is
  // now 1.
  clock_.tick = 1;
  ASSERT_TRUE(server_->send_control("reset"));  // the id stays
  ASSERT_TRUE(server_->send_control("access"));
  EXPECT_FALSE(server_->send_control("other"));
  ASSERT_EQ(io_.sends.size(), 4u);
  // Status messages go on chunk stream 4 and message stream 1. They are built with chunk size
  // 4096, the outgoing size after play, so each body is a single chunk.
  auto status = [](const std::string& code, const std::string& description,
                   const std::string& id) {
    return wire(4, 0, 20, 1,
                B(S("onStatus") + N(0) + NUL +
                  O(P("level") + S("status") + P("code") + S(code) + P("description") +
                    S(description) + P("details") + S("s1") + P("clientid") + S(id))),
                4096);
  };
  EXPECT_EQ(hex(io_.sends[0]), hex(status("NetStream.Play.Start", "Started playing s1.", "")));
  EXPECT_EQ(hex(io_.sends[1]),
            hex(status("NetStream.Play.Reset", "Playing and resetting s1.", "78563412")));
  EXPECT_EQ(hex(io_.sends[2]), hex(io_.sends[1]));
  // Sample access is script data (type 18) with two false booleans.
  EXPECT_EQ(hex(io_.sends[3]), hex(wire(4, 0, 18, 1, B(S("|RtmpSampleAccess") + FALSE_ + FALSE_), 4096)));
  EXPECT_EQ(server_->client_id(), "78563412");
}

TEST_F(AmfProtocolServer, ContinuationWithoutStateDropsTheConnection) {
  connect_handshake();
  // C7 is format 3 on chunk stream 7, with no earlier header to inherit from, so feed reports the
  // connection lost.
  EXPECT_FALSE(feed(bytes("C7 00 00 00")));
  EXPECT_NE(log_.find("\nunknown amf type: C7 server ===> client"), std::string::npos);
  CaptureIo io;
  C_amf_protocol_server fresh(&io);
  buf hs(1537 + 1536, 3);
  ASSERT_TRUE(fresh.feed(hs.data(), uint32_t(hs.size())));
  // 85 is format 2 on chunk stream 5, also with no predecessor: dropped as well.
  buf fmt2 = bytes("85 00 00 01");
  EXPECT_FALSE(fresh.feed(fmt2.data(), uint32_t(fmt2.size())));
}

TEST_F(AmfProtocolServer, ExtendedTimestamp) {
  connect_handshake();
  // Format 0 with FF FF FF: four bytes follow the header and are skipped.
  buf body = connect_body("a");
  buf w = wire(3, 0xFFFFFF, 20, 0, body);
  // The four extended-timestamp bytes go right after the 12-byte header.
  w.insert(w.begin() + 12, {1, 2, 3, 4});
  ASSERT_TRUE(feed(w));
  ASSERT_EQ(io_.sends.size(), 1u);
  io_.sends.clear();
  // Without its four bytes, the payload's first four are taken for them: no answer, no drop.
  ASSERT_TRUE(feed(wire(3, 0xFFFFFF, 20, 0, body)));
  EXPECT_TRUE(io_.sends.empty());
}

TEST_F(AmfProtocolServer, WaitsForWholeChunks) {
  connect_handshake();
  buf w = wire(3, 0, 20, 0, connect_body("a"));
  // Every byte but the last is fed alone; no reply is due until the chunk is complete.
  for (size_t i = 0; i + 1 < w.size(); ++i) ASSERT_TRUE(feed(buf{w[i]}));
  EXPECT_TRUE(io_.sends.empty());
  ASSERT_TRUE(feed(buf{w.back()}));
  EXPECT_EQ(io_.sends.size(), 1u);
}

// The bad-input table of the RTMP port, through feed.
TEST_F(AmfProtocolServer, ChunkSizes) {
  struct size_case {
    uint32_t value;
    bool applies;
  };
  // Values from 1 to 0x7FFFFFFF are taken. 0 and any value with the top bit set are refused, and
  // 128 stays.
  const size_case cases[] = {{1, true},           {4096, true},        {20481, true},
                             {65536, true},       {0x7FFFFFFF, true},  {0, false},
                             {0x80000000, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CaptureIo io;
    C_amf_protocol_server server(&io);
    buf hs(1537 + 1536, 3);
    ASSERT_TRUE(server.feed(hs.data(), uint32_t(hs.size())));
    io.sends.clear();
    uint8_t v[4];
    orvo::EncodeFixed32BE(v, c.value);
    buf set = wire(2, 0, 1, 0, buf(v, v + 4));
    ASSERT_TRUE(server.feed(set.data(), uint32_t(set.size())));
    EXPECT_EQ(server.in_chunk_size(), c.applies ? c.value : 128u);
    // The connect is cut at the new incoming size, capped at 100000 so that huge sizes give one
    // chunk.
    buf request = wire(3, 0, 20, 0, connect_body("a"), std::min<uint32_t>(server.in_chunk_size(), 100000));
    ASSERT_TRUE(server.feed(request.data(), uint32_t(request.size())));
    EXPECT_EQ(io.sends.size(), 1u);
  }
  // A 2-byte payload is too short to read: ignored with a line.
  connect_handshake();
  ASSERT_TRUE(feed(wire(2, 0, 1, 0, bytes("1000"))));
  EXPECT_EQ(server_->in_chunk_size(), 128u);
  EXPECT_NE(log_.find("set chunk size too short"), std::string::npos);
}

TEST_F(AmfProtocolServer, ShortAndEmptyMessagesAreIgnored) {
  connect_handshake();
  // Types 1 and 4 with empty or too-short payloads, an empty AMF3 command (17), empty data (18)
  // and an empty command (20). Each is logged and ignored without dropping the connection.
  const buf cases[] = {
      wire(2, 0, 1, 0, {}),  wire(2, 0, 4, 0, {}),     wire(3, 0, 17, 0, {}),
      wire(3, 0, 18, 0, {}), wire(3, 0, 20, 0, {}),    wire(2, 0, 4, 0, bytes("00")),
      wire(2, 0, 4, 0, bytes("0006 0102")), wire(2, 0, 4, 0, bytes("0003 000000")),
      wire(2, 0, 1, 0, bytes("000010")),
  };
  for (const buf& c : cases) {
    SCOPED_TRACE(hex(c));
    log_.clear();
    ASSERT_TRUE(feed(c));
    EXPECT_TRUE(io_.sends.empty());
    EXPECT_FALSE(log_.empty());
  }
  EXPECT_EQ(server_->in_chunk_size(), 128u);
  ASSERT_TRUE(feed(wire(3, 0, 20, 0, connect_body("a"))));
  EXPECT_EQ(io_.sends.size(), 1u);
}

TEST_F(AmfProtocolServer, MessagesAbove1MiBDropTheConnection) {
  connect_handshake();
  // A length of 0x100000 is accepted and the server waits for the body. A fresh server is used
  // next because this one is still waiting.
  buf header = bytes("03 000000 100000 14 00000000");  // exactly 1 MiB: accepted, waits
  ASSERT_TRUE(feed(header));
  CaptureIo io;
  C_amf_protocol_server big(&io);
  buf hs(1537 + 1536, 3);
  ASSERT_TRUE(big.feed(hs.data(), uint32_t(hs.size())));
  buf over = bytes("03 000000 100001 14 00000000");
  // One byte over 1 MiB, and the header alone drops the connection.
  EXPECT_FALSE(big.feed(over.data(), uint32_t(over.size())));
}

TEST_F(AmfProtocolServer, UndecodableCommandsAreDroppedAndTheNextIsAnswered) {
  connect_handshake();
  // Nests depth levels: strict arrays of one element (0A 00000001), or objects with the key "a"
  // (03 00 01 61). A null ends the innermost level, and for objects depth end markers follow.
  auto nested = [](int depth, bool strict) {
    std::string b = S("x") + N(1);
    for (int i = 0; i < depth; ++i) b += strict ? "\x0A\x00\x00\x00\x01"s : "\x03\x00\x01\x61"s;
    b += NUL;
    if (!strict)
      for (int i = 0; i < depth; ++i) b += "\x00\x00\x09"s;
    return B(b);
  };
  const std::pair<const char*, buf> bodies[] = {
      {"empty body", {}},
      {"first byte not 02", B("\x03" + S("connect").substr(1))},
      {"name running past the end", bytes("02 00 10 63 6F")},
      {"no first value", B(S("connect"))},
      {"marker 9", B(S("connect") + "\x09")},
      {"marker 13", B(S("connect") + "\x0D")},
      {"marker 255", B(S("connect") + "\xFF")},
      {"truncated number", B(S("connect") + N(1).substr(0, 5))},
      {"truncated string", B(S("connect") + S("abcdef").substr(0, 5))},
      {"truncated date", B(S("connect") + "\x0B\x01\x02\x03")},
      {"long-string length 0xFFFFFFF0", B(S("connect") + N(1) + "\x0C\xFF\xFF\xFF\xF0" + "abc")},
      {"strict array of 0xFFFFFFFF", B(S("connect") + N(1) + "\x0A\xFF\xFF\xFF\xFF" + NUL)},
      {"object without end", B(S("connect") + N(1) + "\x03" + P("app") + S("a"))},
      {"10,000 nested objects", nested(10000, false)},
      {"10,000 nested strict arrays", nested(10000, true)},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    log_.clear();
    io_.sends.clear();
    ASSERT_TRUE(feed(wire(3, 0, 20, 0, body)));
    // Each bad body logs a parse error and gets no reply. The createStream after it is still
    // answered, so a failed parse leaves no state that blocks the next command.
    EXPECT_NE(log_.find("\nscript parse error!"), std::string::npos);
    EXPECT_TRUE(io_.sends.empty());
    ASSERT_TRUE(feed(wire(3, 0, 20, 0, B(S("createStream") + N(2) + NUL))));
    EXPECT_EQ(io_.sends.size(), 1u);
  }
}

TEST_F(AmfProtocolServer, AmfThreeCommandSkipsItsFirstByte) {
  connect_handshake();
  buf body = connect_body("a");
  body.insert(body.begin(), 0x00);
  // Type 17 is an AMF3 command; its leading 0x00 byte is skipped and the rest is read as AMF0.
  ASSERT_TRUE(feed(wire(3, 0, 17, 0, body)));
  EXPECT_EQ(io_.sends.size(), 1u);
}

TEST_F(AmfProtocolServer, UnknownTypesAreDumped) {
  connect_handshake();
  // An unknown message type (0x30) has its payload dumped as hex.
  ASSERT_TRUE(feed(wire(3, 0, 0x30, 0, bytes("01 AB"))));
  EXPECT_NE(log_.find("\n 01 AB "), std::string::npos);
  // An unknown command name is logged with the message header line and a line of 84 '='
  // characters, and nothing is sent.
  ASSERT_TRUE(feed(wire(3, 0, 20, 0, B(S("whatever") + N(0)))));
  EXPECT_NE(log_.find("unknown invoke: \n"), std::string::npos);
  EXPECT_NE(log_.find("\nserver ===> client:amf_obj_id:3 , time stamp:0       , object size:"),
            std::string::npos);
  EXPECT_NE(log_.find(std::string(84, '=')), std::string::npos);
  EXPECT_TRUE(io_.sends.empty());
}

TEST_F(AmfProtocolServer, ThousandCreateStreamsGetThousandAnswers) {
  connect_handshake();
  buf many;
  for (int i = 0; i < 1000; ++i) {
    buf one = wire(3, 0, 20, 0, B(S("createStream") + N(i) + NUL));
    many.insert(many.end(), one.begin(), one.end());
  }
  // 1000 createStreams in one buffer each get their own send from the same feed.
  ASSERT_TRUE(feed(many));
  EXPECT_EQ(io_.sends.size(), 1000u);
}

TEST_F(AmfProtocolServer, RealPlayerSessionsAreAnswered) {
  const std::string players[] = {"ffmpeg", "rtmpdump"};
  for (const std::string& player : players) {
    SCOPED_TRACE(player);
    // Each player gets a fresh server, and assigning it to server_ destroys the previous one.
    std::unique_ptr<C_amf_protocol_server> server = std::make_unique<C_amf_protocol_server>(&io_);
    server_ = std::move(server);
    ASSERT_TRUE(feed(buf(1537, 3)));
    ASSERT_TRUE(feed(buf(1536, 0)));
    for (const auto& c : rtmp_test::player_commands()) {
      // Only the commands whose name starts with this player's name and a space are fed; those
      // whose name contains "play" go on message stream 1, the others on stream 0.
      if (c.name.rfind(player + " ", 0) != 0) continue;
      SCOPED_TRACE(c.name);
      io_.sends.clear();
      ASSERT_TRUE(feed(wire(3, 0, 20, c.name.find("play") != std::string::npos ? 1 : 0, c.body)));
      EXPECT_EQ(io_.sends.size(), c.answers);
    }
    EXPECT_TRUE(server_->is_playing());
    EXPECT_EQ(server_->get_stream_ids().program_id, "prog");
    EXPECT_EQ(server_->get_stream_ids().stream_id, "live");
  }
}

}  // namespace
}  // namespace livepeer
