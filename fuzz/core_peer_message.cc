// The engine's readers of peer datagrams: every body decoder, then the engine's dispatch (uploader
// and candidate pool), then a peer source with one download peer and an uploader serving one
// video, each receiving the datagram from the address they know. Sends go nowhere. The engine, the
// peer source and the uploader live across inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/stub_stream.h"
#include "core.h"
#include "peers/p2p.h"
#include "peers/peer_messages.h"
#include "peers/uploader.h"

namespace {

class discarding_socket : public udp_socket {
 public:
  discarding_socket() : udp_socket(nullptr) {}
  bool send_to(uint32_t, uint32_t, const uint8_t*, int, bool) override { return true; }
};

// One video of 300000 bytes under the rid whose first word is 0x11111111.
class one_video : public stub_stream {
 public:
  bool has_data(const rid& id, uint32_t, uint32_t) override { return id.word() == 0x11111111; }
  bool read(std::string&, const rid& id, uint64_t offset, uint8_t* buffer, uint32_t length,
            int32_t& got) override {
    got = 0;
    if (id.word() != 0x11111111 || offset >= 300000) return true;
    got = int32_t(std::min<uint64_t>(length, 300000 - offset));
    std::memset(buffer, 0x5A, size_t(got));
    return true;
  }
};

struct sink : downloader::recv_handler {
  bool on_data(uint32_t, uint32_t, const uint8_t* unit, bool, int) override {
    volatile uint8_t touch = unit[piece_window::kBytes - 1];
    (void)touch;
    return true;
  }
  void reset_segment(uint32_t, uint32_t, uint8_t) override {}
};

constexpr uint32_t kSourceIp = 0x0100007F;  // 127.0.0.1 in network order
constexpr uint16_t kSourcePort = 0xA00F;    // 4000 in network order

template <class Body>
void decode_as(uint8_t type, const uint8_t* data, size_t size) {
  std::string copy(reinterpret_cast<const char*>(data), size);
  if (!copy.empty()) copy[0] = char(type);
  Body body;
  decode_message(reinterpret_cast<const uint8_t*>(copy.data()), int(copy.size()), body);
}

rid video_rid() {
  rid r;
  std::memset(r.bytes, 0x33, 16);
  orvo::EncodeFixed32LE(r.bytes, 0x11111111);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace peer_protocol;
  decode_as<id_peer_body>(kFindPeers, data, size);
  decode_as<peer_list_body>(kPeerList, data, size);
  decode_as<query_resource_body>(kQueryResource, data, size);
  decode_as<resource_reply_body>(kResourceReply, data, size);
  decode_as<piece_request_body>(kPieceRequest, data, size);
  decode_as<piece_data_body>(kPieceData, data, size);
  decode_as<id_body>(kPeerLeave, data, size);
  decode_as<peer_body>(kPeerIntroduce, data, size);
  decode_as<peer_hello_body>(kPeerHello, data, size);

  static discarding_socket socket;
  static core* engine = [] {
    auto* e = new core;
    e->node().socket = &socket;
    std::memset(e->node().self.node_id, 0xEE, 16);
    tracker_table trackers;
    trackers.count = 1;
    trackers.entries[0] = {kSourceIp, kSourcePort, 0};
    e->node().index.set_trackers(trackers);
    return e;
  }();
  const int length = size > 65536 ? 65536 : int(size);
  engine->on_datagram(reinterpret_cast<const char*>(data), length, kSourceIp, kSourcePort);
  if (engine->pool().size() > 100 || engine->upload().peer_count() > 35) abort();

  static one_video files;
  static sink units;
  // Kept from input to input (they are large); each input starts their state afresh where it
  // matters: the window reopens and the holder answers again.
  static p2p source;
  source.attach(&engine->node());
  source.set_rid(video_rid());
  source.set_source("x", 300000);
  source.set_sink(&units);
  source.start(131072, 0, 1, engine->node().now());
  resource_reply_body reply;
  reply.resource = video_rid();
  reply.has = true;
  std::memset(reply.holder.node_id, 0x48, 16);
  uint8_t buffer[kMaxDatagram];
  int n = encode_message(kResourceReply, reply, buffer, int(sizeof buffer));
  source.p2p_dispatch(kResourceReply, buffer, n, kSourceIp, kSourcePort);
  static uploader up(&engine->node(), &files);
  query_resource_body query;
  query.resource = video_rid();
  std::memset(query.asker.node_id, 0x48, 16);
  n = encode_message(kQueryResource, query, buffer, int(sizeof buffer));
  up.uploader_dispatch(kQueryResource, buffer, n, kSourceIp, kSourcePort);
  if (size > 0) {
    source.p2p_dispatch(data[0], data, length, kSourceIp, kSourcePort);
    up.uploader_dispatch(data[0], data, length, kSourceIp, kSourcePort);
  }
  if (source.window().got > source.window().count || source.download_peer_count() > 30) abort();
  source.tick(engine->node().now() + 20);
  up.uploader_tick(engine->node().now() + 20);
  return 0;
}
