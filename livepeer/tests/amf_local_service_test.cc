// The local RTMP service over real loopback sockets: players that connect, play and receive a
// stream, players asking for unknown streams, removed streams, players that stop reading, and
// the listener's port walk.
#include "rtmp/amf_local_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "segment_maker.h"
#include "shared/coding.h"
#include "free_port.h"

namespace livepeer {
namespace {

using testing::block;
using testing::segment_of;
using buf = std::vector<uint8_t>;
// Default deadline for run_until, in milliseconds: ten seconds of stepping and pumping before a
// wait counts as failed.
constexpr uint32_t kWaitMs = 10000;

// Gives a loopback port that is free at the moment it is looked up; SetUp uses it only as the
// start of listen_from's walk.
uint16_t free_port() { return free_loopback_port(); }

// AMF0 string: marker 0x02, a 16-bit big-endian length, then the bytes. "play" becomes 02 00 04
// 'p' 'l' 'a' 'y'. A string longer than 65535 bytes would have its length truncated by the cast.
std::string amf_string(const std::string& s) {
  std::string out = "\x02";
  orvo::PutFixed16BE(out, uint16_t(s.size()));
  return out + s;
}
// AMF0 number: marker 0x00, then the double in 8 big-endian bytes. The marker is built with
// std::string(1, '\0') because a char-pointer literal ends at its first NUL.
std::string amf_number(double d) {
  uint8_t b[8];
  orvo::EncodeDoubleBE(b, d);
  return std::string(1, '\0') + std::string(reinterpret_cast<char*>(b), 8);
}

// A minimal RTMP player on a non-blocking socket: the plain handshake, the three commands, and
// a reader of the server's chunks.
class Player {
 public:
  // One whole RTMP message as parse reassembles it from the server's chunks.
  struct message {
    uint8_t type;
    uint32_t stream;
    uint32_t timestamp;  // as sent: absolute after a full header, else accumulated deltas
    std::string payload;
  };

  // Connects while the socket is still blocking, so connect has finished or failed by the time
  // O_NONBLOCK is set. Done the other way round, it would return EINPROGRESS and connected_ would
  // read false.
  explicit Player(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Player() {
    // Closing the socket is how a test makes the player leave, as
    // IdleTimeCountsFromTheLastPlayerLeaving does by ending the player's scope.
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  // Spins until every byte is written, retrying on EAGAIN. Any other error gives up silently with
  // the rest unsent. MSG_NOSIGNAL stops a peer that has closed from raising SIGPIPE.
  void send_bytes(const buf& b) {
    size_t at = 0;
    while (at < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n > 0) at += size_t(n);
      else if (errno != EAGAIN) return;
    }
  }
  // Frames an AMF0 command (type 20) with a format-0 header: basic header cs, a zero 3-byte
  // timestamp, a 24-bit length, the type, and the message stream in little-endian. The body goes
  // out in 128-byte chunks, each after the first preceded by 0xC0|cs (format 3). A 300-byte body
  // becomes 12 + 128 + 1 + 128 + 1 + 44 bytes.
  void send_command(uint8_t cs, uint32_t msid, const std::string& body) {
    buf out{cs, 0, 0, 0};
    uint8_t f[8];
    orvo::EncodeFixed24BE(f, uint32_t(body.size()));
    f[3] = 20;
    orvo::EncodeFixed32LE(f + 4, msid);
    out.insert(out.end(), f, f + 8);
    for (size_t at = 0; at < body.size(); at += 128) {
      if (at) out.push_back(uint8_t(0xC0 | cs));
      out.insert(out.end(), body.begin() + at, body.begin() + std::min(body.size(), at + 128));
    }
    send_bytes(out);
  }
  // Sends C0 (version 3) and a C1 of 1536 bytes, then C2, connect, createStream and play, all at
  // once without waiting for replies. skip_ is set so parse drops S0, S1 and S2, which come to 1 +
  // 1536 + 1536 = 3073 bytes.
  void handshake_and_play(const std::string& app, const std::string& stream) {
    buf c0c1(1537, 7);
    c0c1[0] = 3;
    send_bytes(c0c1);
    skip_ = 3073;
    send_bytes(buf(1536, 0));  // C2 right away: the server reads it only after its answer
    // The connect object is marker 0x03, the key "app" with its 2-byte length and no marker, the
    // app string, then the 00 00 09 object end.
    send_command(3, 0,
                 amf_string("connect") + amf_number(1) + "\x03" + std::string("\x00\x03", 2) +
                     "app" + amf_string(app) + std::string("\x00\x00\x09", 3));
    send_command(3, 0, amf_string("createStream") + amf_number(2) + "\x05");
    // play goes on chunk stream 8 and message stream 1, the stream the tests later expect every
    // media message to arrive on.
    send_command(8, 1, amf_string("play") + amf_number(0) + "\x05" + amf_string(stream));
  }

  // Reads what has arrived; false once the server closed the connection.
  bool pump() {
    // Once closed, the player neither reads nor parses again, so messages keeps what it held at
    // the close.
    if (closed_) return false;
    uint8_t tmp[65536];
    // Drains the socket until it would block. A zero-length read (orderly shutdown) or any error
    // other than EAGAIN/EWOULDBLOCK marks the player closed.
    for (;;) {
      const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed_ = true;
        break;
      }
      if (n < 0) break;
      received_bytes += size_t(n);
      in_.insert(in_.end(), tmp, tmp + n);
    }
    // Parsing still runs after a close, so bytes that arrived before the close still become
    // messages.
    parse();
    return !closed_;
  }
  bool closed() const { return closed_; }

  std::vector<message> messages;
  size_t received_bytes = 0;

 private:
  // Per chunk stream: the last header fields, which later chunks of format 1 to 3 inherit, and the
  // body gathered so far.
  struct cs_state {
    uint8_t type = 0;
    uint32_t length = 0, stream = 0, timestamp = 0;
    std::string partial;
  };
  // Discards handshake bytes still owed through skip_, then decodes as many whole chunks as the
  // buffer holds. Every basic header is taken as one byte and extended timestamps are not read, so
  // the header sizes for formats 0 to 3 are 12, 8, 4 and 1.
  void parse() {
    size_t at = 0;
    if (skip_) {
      const size_t n = std::min(skip_, in_.size());
      skip_ -= n;
      at = n;
    }
    for (;;) {
      if (at >= in_.size()) break;
      const int fmt = in_[at] >> 6;
      const uint8_t cs = in_[at] & 0x3F;
      const size_t hsize = fmt == 0 ? 12 : fmt == 1 ? 8 : fmt == 2 ? 4 : 1;
      if (in_.size() - at < hsize) break;
      cs_state& st = streams_[cs];
      const uint8_t* h = &in_[at];
      // Fields start from the chunk stream's previous values. Format 3 inherits all of them,
      // format 2 keeps length and type, and format 1 keeps only the message stream.
      uint32_t timestamp = st.timestamp, length = st.length, stream = st.stream;
      uint8_t type = st.type;
      if (fmt <= 2) {
        const uint32_t ts = orvo::DecodeFixed24BE(h + 1);
        // Format 0 carries an absolute time. Formats 1 and 2 carry a delta added to the previous
        // one, so a message at 2 followed by a format-1 delta of 1 is taken as 3.
        timestamp = fmt == 0 ? ts : st.timestamp + ts;
      }
      if (fmt <= 1) {
        length = orvo::DecodeFixed24BE(h + 4);
        type = h[7];
      }
      if (fmt == 0) stream = orvo::DecodeFixed32LE(h + 8);
      // A chunk holds at most chunk_ bytes and never more than the message still lacks. For a
      // 300-byte message at chunk size 128 with 256 bytes gathered, part is 44.
      const size_t part = std::min<size_t>(chunk_, length - st.partial.size());
      // State is committed only once the whole chunk is in the buffer. A chunk split across pumps
      // is decoded again from its header on the next call.
      if (in_.size() - at < hsize + part) break;
      st.timestamp = timestamp;
      st.length = length;
      st.stream = stream;
      st.type = type;
      st.partial.append(reinterpret_cast<const char*>(&in_[at + hsize]), part);
      at += hsize + part;
      if (st.partial.size() == st.length) {
        // A set chunk size message (type 1) changes chunk_ for every chunk after it. This is
        // needed because the server raises its size to 4096 on play.
        if (st.type == 1 && st.length >= 4)
          chunk_ = orvo::DecodeFixed32BE(reinterpret_cast<const uint8_t*>(st.partial.data()));
        // Control messages, including the set chunk size itself, are recorded too, so they count
        // toward messages.size().
        messages.push_back({st.type, st.stream, st.timestamp, st.partial});
        st.partial.clear();
      }
    }
    // Removes the consumed bytes, leaving any incomplete chunk at the front for the next pump.
    in_.erase(in_.begin(), in_.begin() + at);
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  size_t skip_ = 0;
  uint32_t chunk_ = 128;
  buf in_;
  std::map<uint8_t, cs_state> streams_;
};

class AmfLocalService : public ::testing::Test {
 protected:
  // Discards logging, creates the service and listens from a free port. listen_from returns the
  // port it bound, and 0 is treated as failure.
  void SetUp() override {
    platform::set_log_sink([](platform::LogChannel, std::string_view) {});
    service_ = std::make_unique<C_amf_local_service>();
    ASSERT_TRUE(service_->started());
    port_ = service_->listen_from(free_port());
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    service_.reset();
    platform::set_log_sink(nullptr);
  }

  // Steps the service and pumps the players until `done` or the deadline.
  bool run_until(const std::function<bool()>& done, std::vector<Player*> players = {},
                 uint32_t wait_ms = kWaitMs) {
    const uint32_t start = platform::GetTickCount();
    // Unsigned subtraction keeps the elapsed time right even if the tick counter wraps.
    while (platform::GetTickCount() - start < wait_ms) {
      service_->step();
      for (Player* p : players) p->pump();
      if (done()) return true;
    }
    return false;
  }
  // Same loop as run_until without a condition; used to let time pass while the service keeps
  // working.
  void run_for(uint32_t ms, std::vector<Player*> players) {
    const uint32_t start = platform::GetTickCount();
    while (platform::GetTickCount() - start < ms) {
      service_->step();
      for (Player* p : players) p->pump();
    }
  }
  void feed(const stream_ids& ids, const std::vector<uint8_t>& file) {
    service_->on_segment({file.data(), uint32_t(file.size()), ids});
  }
  static size_t count_type(const Player& p, uint8_t type) {
    size_t n = 0;
    for (const auto& m : p.messages) n += m.type == type;
    return n;
  }

  std::unique_ptr<C_amf_local_service> service_;
  uint16_t port_ = 0;
  // Program "prog" and stream "live", matching the app and stream name that handshake_and_play
  // sends.
  const stream_ids ids_{"prog", "live"};
};

TEST_F(AmfLocalService, PlayerReceivesTheStream) {
  service_->add_stream(ids_);
  service_->apply_config(ids_, "[amf_service]\ncache_count=2\n[global_config]\ncache_interval=1\n");
  Player p(port_);
  ASSERT_TRUE(p.connected());
  p.handshake_and_play("prog", "live");
  // Three messages already arrive with the control messages the server sends after the handshake.
  // The play is shown registered by idle_ms reaching 0, the value it holds while the stream has a
  // player.
  ASSERT_TRUE(run_until([&] { return service_->idle_ms(ids_) == 0 && p.messages.size() >= 3; }, {&p}));
  feed(ids_, segment_of({{18, 0, testing::on_metadata_body()}}));
  feed(ids_, segment_of({{9, 0, "v0"}, {8, 0, "a0"}, {9, 1, "v1"}, {8, 1, "a1"}}));
  feed(ids_, segment_of({{9, 2, "v2"}, {8, 2, "a2"}}));
  ASSERT_TRUE(run_until([&] { return count_type(p, 8) >= 3; }, {&p}));

  // connect and createStream answers, set chunk size, then the stream: status, access, metadata,
  // replay, media.
  std::vector<std::string> seen;
  // For commands (20) and script data (18), the name is the first AMF0 string: its 2-byte length
  // sits at payload offsets 1 and 2 and the text starts at offset 3. Media payloads are kept
  // whole, and control messages are skipped.
  for (const auto& m : p.messages) {
    if (m.type == 20 || m.type == 18) {
      size_t n = orvo::DecodeFixed16BE(reinterpret_cast<const uint8_t*>(m.payload.data() + 1));
      seen.push_back(m.payload.substr(3, n));
    } else if (m.type == 8 || m.type == 9) {
      seen.push_back(m.payload);
    }
  }
  const std::vector<std::string> want = {"_result", "_result", "onStatus", "onStatus",
                                         "|RtmpSampleAccess", "onMetaData", "v0", "a0", "v1",
                                         "a1", "v2", "a2"};
  EXPECT_EQ(seen, want);
  // Media timestamps rise.
  uint32_t last = 0;
  // Every media message must come on message stream 1, the stream play was sent on, with
  // timestamps that never go back.
  for (const auto& m : p.messages) {
    if (m.type != 8 && m.type != 9) continue;
    EXPECT_EQ(m.stream, 1u);
    EXPECT_GE(m.timestamp, last);
    last = m.timestamp;
  }
  EXPECT_EQ(last, 6u);
  EXPECT_EQ(service_->idle_ms(ids_), 0);
  EXPECT_GT(service_->stream_stat(ids_), -1);
}

TEST_F(AmfLocalService, PlayOfAnUnknownStreamDisconnects) {
  service_->add_stream(ids_);
  Player p(port_);
  p.handshake_and_play("prog", "other");
  // Asking for a stream the service does not have makes the server close the socket, and the
  // service holds no connection afterwards.
  EXPECT_TRUE(run_until([&] { return p.closed(); }, {&p}));
  EXPECT_EQ(service_->connection_count(), 0u);
}

TEST_F(AmfLocalService, RemovedStreamLeavesItsPlayersConnectedAndSilent) {
  service_->add_stream(ids_);
  service_->apply_config(ids_, "[amf_service]\ncache_count=0\n");
  Player p(port_);
  p.handshake_and_play("prog", "live");
  ASSERT_TRUE(run_until([&] { return service_->idle_ms(ids_) == 0 && service_->connection_count() == 1 && p.messages.size() >= 3; }, {&p}));
  // Lets everything the service sends after the play reach the player first, so the byte count
  // taken below can only grow through later feeding.
  run_for(100, {&p});
  service_->remove_stream(ids_);
  // idle_ms gives -1 for a stream the service does not know, as it also does for the never-added
  // "none" in the next test.
  EXPECT_EQ(service_->idle_ms(ids_), -1);
  feed(ids_, segment_of({{9, 0, "v0"}}));  // unknown now: ignored
  const size_t before = p.received_bytes;
  run_for(300, {&p});
  EXPECT_FALSE(p.closed());
  // Nothing more arrives, yet the socket stays open and the service still counts the connection.
  EXPECT_EQ(p.received_bytes, before);
  EXPECT_EQ(service_->connection_count(), 1u);
}

TEST_F(AmfLocalService, IdleTimeCountsFromTheLastPlayerLeaving) {
  service_->add_stream(ids_);
  // A stream id that was never added reports -1.
  EXPECT_EQ(service_->idle_ms({"prog", "none"}), -1);
  uint32_t closing = 0;
  {
    Player p(port_);
    p.handshake_and_play("prog", "live");
    ASSERT_TRUE(run_until([&] { return service_->idle_ms(ids_) == 0 && p.messages.size() >= 3; }, {&p}));
    // Taken just before the player's destructor closes its socket at the end of this scope.
    closing = platform::GetTickCount();
  }
  ASSERT_TRUE(run_until([&] { return service_->connection_count() == 0; }));
  // The service sees the player leave somewhere between its close and this point.
  const uint32_t noticed = platform::GetTickCount();
  // After 50 more ms, the idle time must be at least 50 whatever moment the service noticed the
  // close.
  run_for(50, {});
  const int idle = service_->idle_ms(ids_);
  EXPECT_GE(idle, 50);
  // The idle time cannot exceed the time since the close; the +1 allows for tick granularity.
  EXPECT_LE(uint32_t(idle), platform::GetTickCount() - closing + 1);
}

TEST_F(AmfLocalService, PlayerThatStopsReadingIsDropped) {
  service_->add_stream(ids_);
  // Segments of no duration: everything is due as soon as it arrives.
  service_->apply_config(ids_, "[amf_service]\ncache_count=0\n[global_config]\ncache_interval=0\n");
  // After setup, stalled is never pumped again, so its receive buffer fills and the server's sends
  // to it back up.
  Player stalled(port_);
  stalled.handshake_and_play("prog", "live");
  Player reader(port_);
  reader.handshake_and_play("prog", "live");
  ASSERT_TRUE(run_until([&] { return stalled.messages.size() >= 3 && reader.messages.size() >= 3; },
                        {&stalled, &reader}));

  // 48 MiB of media, fed as the reader takes it; the stalled player reads nothing more.
  const std::vector<block> blocks(8, block{9, 0, std::string(512 * 1024, 'x')});
  // One segment is eight blocks of 512 KiB, 4 MiB in all, and the same segment is fed twelve
  // times.
  const std::vector<uint8_t> segment = segment_of(blocks);
  const size_t start = reader.received_bytes;
  size_t fed = 0;
  const bool done = run_until(
      [&] {
        // Feeds another 4 MiB only while the reader is less than 8 MiB behind what was fed. With
        // fed at 0 and then 4 MiB, two feeds go in at once; after that each waits for the reader
        // to catch up.
        if (fed < 48u << 20 && reader.received_bytes - start + (8u << 20) > fed) {
          feed(ids_, segment);
          fed += 4u << 20;
        }
        return fed >= 48u << 20 && reader.received_bytes - start > (40u << 20);
      },
      {&reader}, 60000);  // 48 MiB through a sanitizer build on a busy machine
  ASSERT_TRUE(done) << "reader got " << reader.received_bytes - start;
  // At this point only the reader is still connected: the stalled player has been dropped while
  // the reader was served.
  EXPECT_EQ(service_->connection_count(), 1u);
  // Pumping stalled now reads what its socket had buffered, up to the close.
  ASSERT_TRUE(run_until([&] { return !stalled.pump(); }));
  // Far less than the 48 MiB fed reached the stalled player before it was dropped.
  EXPECT_LT(stalled.received_bytes, 20u << 20);
}

TEST_F(AmfLocalService, ListenWalksPastATakenPort) {
  // The socket is bound to port 0 so the kernel picks a port, then listened on so the port stays
  // taken.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t taken = ntohs(a.sin_port);
  // listen_from starts at the taken port and walks upward to the next one it can bind.
  const uint16_t got = service_->listen_from(taken);
  EXPECT_GT(got, taken);
  EXPECT_EQ(service_->port(), got);
  close(holder);
  // A start of 0 gives 0, the value SetUp treats as failure.
  EXPECT_EQ(service_->listen_from(0), 0);
}

}  // namespace
}  // namespace livepeer
