// The peer session on its own: handshakes on both sides and the frame loop, with a recording
// handler. Every case is fed whole, byte by byte and split in two at every offset, and must end
// the same way each time.
#include "peers/peer_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/peer_context.h"
#include "shared/coding.h"

namespace livepeer {
namespace {

// Tests the peer session's handshake and frame loop with Recorder, a handler that counts readiness
// calls, keeps each message payload and collects every byte sent. For each case in the
// HandshakesAndFrames table, run() starts a fresh session on the connecting or accepting side,
// pushes the bytes and then an empty call, and reads the error code, connect_state, logout, the
// messages, the bytes sent and how many bytes are buffered. Each case is also fed one byte at a
// time and split in two at every offset, or at a few offsets for big cases, and every result must
// match the whole-block run. Further tests check that a logout frame ends the current pass, and
// they pin the wire forms of requests, answers and outgoing frames.
class Recorder : public I_peer_protocol_handler {
 public:
  bool on_peer_ready(peer_context*) override {
    ++readies;
    return ready_answer;
  }
  bool on_message(peer_context*, const uint8_t* payload, uint32_t length) override {
    messages.emplace_back(reinterpret_cast<const char*>(payload), length);
    return message_answer;
  }
  void send_to_peer(peer_context*, const uint8_t* bytes, uint32_t length) override {
    sent.append(reinterpret_cast<const char*>(bytes), length);
  }

  bool ready_answer = true;
  bool message_answer = true;
  int readies = 0;
  std::vector<std::string> messages;
  std::string sent;
};

peer_record record_of(uint32_t ip, uint16_t port) {
  peer_record r;
  r.id.ip = ip;
  r.id.port = port;
  r.id.mac[5] = 9;
  r.public_ip = ip;
  r.local_ip = ip;
  r.nat_type = 'R';
  return r;
}

const peer_record kOwn = record_of(0x0A000001, 20800);
const peer_record kRemote = record_of(0x0A000002, 20801);
const stream_ids kIds{"cctv1", "800k"};

// The frame head is one type byte and a 32-bit little-endian total that counts the 5-byte head.
std::string frame(uint8_t type, uint32_t total, const std::string& payload = "") {
  std::string f(1, char(type));
  orvo::PutFixed32LE(f, total);
  return f + payload;
}
std::string message(const std::string& payload) {
  return frame(0, uint32_t(payload.size() + 5), payload);
}
// A handshake head as a peer sends it: 43 bytes with this total_length and kind.
std::string head(uint16_t total, uint8_t kind, const char* magic = "PEER",
                 const char* version = "1.03") {
  // 4 magic bytes, 4 version bytes, a 16-bit total, a 16-bit rank, a 30-byte record and the kind
  // byte come to 43.
  std::string h = std::string(magic, 4) + std::string(version, 4);
  orvo::PutFixed16LE(h, total);
  orvo::PutFixed16LE(h, 7);  // lan_rank
  uint8_t r[30];
  kRemote.encode(r);
  h.append(reinterpret_cast<char*>(r), 30);
  h.push_back(char(kind));
  return h;
}
std::string request(const std::string& path, uint16_t total = 0) {
  // The total defaults to 43 plus the path length, so kPath's 10 bytes give 53, which is the total
  // the other bad requests use.
  return head(total ? total : uint16_t(43 + path.size()), 1) + path;
}
const std::string kPath = "800k/cctv1";
const std::string kRequest = request(kPath);
// The answer is the bare 43-byte head with kind 2 and no path.
const std::string kAnswer = head(43, 2);

struct outcome {
  int64_t error = 0;
  // The defaults describe a completed handshake: no error, connect_state 2 and one ready call.
  // Failed handshakes expect connect_state 1 and no ready call.
  int64_t connect_state = 2;
  std::string sent;  // beyond the request a connecting side sends first
  std::vector<std::string> messages{};
  int readies = 1;
  int64_t logout = 0;
};

struct session_case {
  const char* name;
  bool launched;
  std::string bytes;
  outcome want;
  stream_ids ids = kIds;
  bool ready_answer = true;
  bool message_answer = true;
  bool big = false;  // fed whole and at a few splits only
};

struct result {
  outcome got;
  // The number of bytes the session still holds. It is compared across feedings only for cases
  // that end without error.
  uint32_t buffered = 0;
};

// Feeds `pieces` to a fresh session, then one empty block (as the next arrival would).
result run(const session_case& c, const std::vector<std::string>& pieces) {
  Recorder h;
  h.ready_answer = c.ready_answer;
  h.message_answer = c.message_answer;
  peer_context ctx;
  C_peer_session s(&h, 3);
  s.start(c.ids, kOwn, &ctx, c.launched);
  if (c.launched) {
    s.send_handshake();
    s.send_handshake();  // once only
    EXPECT_EQ(h.sent, C_peer_session::encode_request(c.ids, 3, kOwn));
    h.sent.clear();
  }
  for (const std::string& p : pieces)
    s.on_data(reinterpret_cast<const uint8_t*>(p.data()), uint32_t(p.size()));
  // Stands in for the next arrival, which lets a pass that a logout stopped carry on.
  s.on_data(nullptr, 0);
  result r;
  r.got.error = s.error_code();
  r.got.connect_state = s.state().get("connect_state");
  r.got.sent = h.sent;
  r.got.messages = h.messages;
  r.got.readies = h.readies;
  r.got.logout = s.state().get("logout");
  r.buffered = s.buffered();
  if (s.error_code() != 0) {
    const uint8_t more[64] = {};
    // Once there is an error, further bytes must leave the buffer exactly as it was.
    s.on_data(more, sizeof more);
    EXPECT_EQ(s.buffered(), r.buffered) << "bytes after an error are dropped";
  }
  if (s.ready()) {
    EXPECT_EQ(s.remote_record(), kRemote);
    EXPECT_EQ(s.remote_rank(), 7);
    EXPECT_EQ(s.state().get("shake_state"), 2);
  }
  return r;
}

void expect_outcome(const outcome& got, const outcome& want, const std::string& how) {
  EXPECT_EQ(got.error, want.error) << how;
  EXPECT_EQ(got.connect_state, want.connect_state) << how;
  EXPECT_EQ(got.sent, want.sent) << how;
  EXPECT_EQ(got.readies, want.readies) << how;
  EXPECT_EQ(got.logout, want.logout) << how;
  ASSERT_EQ(got.messages.size(), want.messages.size()) << how;
  for (size_t i = 0; i < got.messages.size(); ++i)
    EXPECT_TRUE(got.messages[i] == want.messages[i]) << how << ": message " << i;
}

TEST(PeerSession, HandshakesAndFrames) {
  const std::string answer_of_ours = C_peer_session::encode_answer(3, kOwn);
  // With its 5-byte head this frame's total is exactly 0xA00000, the largest the table accepts.
  // The case for 0xA00001 is refused with error 5.
  const std::string big(0xA00000 - 5, 'b');
  // Ids whose request is exactly 1023 bytes: 43 + "s/" + 978 letters.
  const stream_ids longest{std::string(978, 'p'), "s"};
  const std::string long_path = "s/" + longest.program_id;
  std::string over = head(1024, 1);  // only the 43 bytes that already say too long
  std::string wrong_path = kPath;
  // Flips the lowest bit of one path byte.
  wrong_path[6] ^= 1;
  std::string no_slash = kPath;
  // Index 4 of kPath holds the '/'.
  no_slash[4] = '_';
  std::string at_40 = head(40, 1);
  std::string data_request_frame = message(std::string("\x05\x03\x01", 3) + std::string(27, '\0'));

  // Error codes as this table expects them: 2 when a request's total passes 1023, 3 for any other
  // bad request, 1 for a bad answer, 11 when on_peer_ready refuses, 6 when on_message refuses, 4
  // for frame type 3, and 5 for a total below 5, or of 4 for a logout, or above 0xA00000.
  const session_case cases[] = {
      {"a request", false, kRequest, {0, 2, answer_of_ours}},
      {"a request of 1023 bytes", false, request(long_path), {0, 2, answer_of_ours}, longest},
      {"total_length 1024 is refused at 43 bytes", false, over, {2, 1, "", {}, 0}},
      {"the path one byte off", false, request(wrong_path), {3, 1, "", {}, 0}},
      {"no '/'", false, request(no_slash), {3, 1, "", {}, 0}},
      {"one byte longer", false, request(kPath + "x"), {3, 1, "", {}, 0}},
      {"total_length 40", false, at_40, {3, 1, "", {}, 0}},
      {"another magic", false, head(53, 1, "PEEX") + kPath, {3, 1, "", {}, 0}},
      {"another version", false, head(53, 1, "PEER", "1.02") + kPath, {3, 1, "", {}, 0}},
      {"kind 2 as a request", false, head(53, 2) + kPath, {3, 1, "", {}, 0}},
      // A data_request frame (request id 1) where the request belongs: its bytes 8-9 read as
      // total_length 0.
      {"a frame instead of a request",
       false,
       data_request_frame + std::string(8, '\0'),
       {3, 1, "", {}, 0}},
      {"the answer", true, kAnswer, {}},
      {"a 44-byte answer", true, head(44, 2) + "x", {1, 1, "", {}, 0}},
      {"an answer of kind 1", true, head(43, 1), {1, 1, "", {}, 0}},
      {"frames before the answer", true, message("ab") + kAnswer, {1, 1, "", {}, 0}},
      {"the peer is refused after the answer went out",
       false,
       kRequest + message("x"),
       {11, 2, answer_of_ours},
       kIds,
       false},
      {"a handshake and three frames, the last partial",
       false,
       kRequest + message("one") + message("two") + message("three").substr(0, 6),
       {0, 2, answer_of_ours, {"one", "two"}}},
      {"an empty payload", true, kAnswer + message(""), {0, 2, "", {""}}},
      {"a refused message",
       true,
       kAnswer + message("x") + message("y"),
       {6, 2, "", {"x"}},
       kIds,
       true,
       false},
      {"type 1 with total_length 9",
       true,
       kAnswer + frame(1, 9) + message("z").substr(0, 4),
       {0, 2, "", {}, 1, 1}},
      {"type 3", true, kAnswer + frame(3, 5), {4, 2, "", {}}},
      {"total_length 3", true, kAnswer + frame(0, 3) + "xx", {5, 2, "", {}}},
      {"total_length 4 of a logout", true, kAnswer + frame(1, 4), {5, 2, "", {}}},
      {"a frame of 0xA00001", true, kAnswer + frame(0, 0xA00001), {5, 2, "", {}}},
      {"a frame of 0xA00000",
       true,
       kAnswer + message(big),
       {0, 2, "", {big}},
       kIds,
       true,
       true,
       true},
  };
  for (const session_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& b = c.bytes;
    const result whole = run(c, {b});
    expect_outcome(whole.got, c.want, "whole");
    std::vector<size_t> splits;
    if (c.big) {
      // Big cases are split only at a few offsets: inside the head, at its end, just past the
      // frame head, in the middle and one byte before the end.
      splits = {1, 43, 44, 48, b.size() / 2, b.size() - 1};
    } else {
      for (size_t at = 1; at < b.size(); ++at) splits.push_back(at);
      std::vector<std::string> bytes;
      // Feeding one character per call puts every boundary check to the test.
      for (char ch : b) bytes.emplace_back(1, ch);
      const result one_by_one = run(c, bytes);
      expect_outcome(one_by_one.got, c.want, "byte by byte");
      // After a fault what was kept depends on where the bytes were cut.
      if (c.want.error == 0) {
        EXPECT_EQ(one_by_one.buffered, whole.buffered);
      }
    }
    for (size_t at : splits) {
      const result split = run(c, {b.substr(0, at), b.substr(at)});
      expect_outcome(split.got, c.want, "split at " + std::to_string(at));
      if (c.want.error == 0) {
        EXPECT_EQ(split.buffered, whole.buffered) << at;
      }
    }
  }
}

// Logout frames split the loop: a type-2 frame stops the current pass, and the frames behind it
// wait for the next call.
TEST(PeerSession, LogoutEndsThePassAndTheRestWaits) {
  Recorder h;
  peer_context ctx;
  C_peer_session s(&h, 0);
  s.start(kIds, kOwn, &ctx, true);
  const std::string bytes = kAnswer + frame(2, 5) + message("later");
  s.on_data(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
  EXPECT_EQ(s.state().get("busy_break"), 1);
  EXPECT_TRUE(h.messages.empty()) << "the frame behind it waits for the next arrival";
  // The waiting frame is 5 head bytes plus the 5 bytes of "later", which makes 10.
  EXPECT_EQ(s.buffered(), 10u);
  s.on_data(nullptr, 0);
  EXPECT_EQ(h.messages, std::vector<std::string>{"later"});
}

TEST(PeerSession, WireForms) {
  peer_record own = kOwn;
  own.broker_ip = 0x01020304;
  own.broker_port = 0x0506;
  own.upnp_state = 'P';
  own.upnp_port = 0x0708;
  // Fields are given distinct byte values so the expected bytes below show where each one lands.
  const std::string req = C_peer_session::encode_request(kIds, 0x0102, own);
  std::string want = "PEER1.03";
  want += std::string("\x35\x00\x02\x01", 4);  // 53, then lan_rank 0x0102
  want += std::string("\x01\x00\x00\x0A\x40\x51\x00\x00\x00\x00\x00\x09", 12);
  want += std::string("\x01\x00\x00\x0A\x01\x00\x00\x0A\x04\x03\x02\x01\x06\x05RP\x08\x07", 18);
  want += std::string("\x01", 1) + "800k/cctv1";
  EXPECT_EQ(req, want);
  const std::string answer = C_peer_session::encode_answer(0x0102, own);
  ASSERT_EQ(answer.size(), 43u);
  EXPECT_EQ(answer.substr(0, 8), "PEER1.03");
  // The answer's total is 43 in little-endian, since an answer carries no path.
  EXPECT_EQ(answer.substr(8, 2), std::string("\x2B\x00", 2));
  // The answer carries the same rank and record bytes as the request.
  EXPECT_EQ(answer.substr(10, 32), want.substr(10, 32));
  EXPECT_EQ(answer[42], '\x02');

  Recorder h;
  peer_context ctx;
  C_peer_session s(&h, 0);
  s.start(kIds, kOwn, &ctx, false);
  EXPECT_TRUE(s.send_message(reinterpret_cast<const uint8_t*>("\x09\x01\x32"), 3));
  // The frame gets type 0 and a total of 8, which is the 3 payload bytes plus the 5-byte head.
  EXPECT_EQ(h.sent, std::string("\x00\x08\x00\x00\x00\x09\x01\x32", 8));
  s.send_handshake();
  EXPECT_EQ(h.sent.size(), 8u) << "the accepting side sends no request";
}

}  // namespace
}  // namespace livepeer
