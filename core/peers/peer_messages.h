#pragma once
// The on-demand peer protocol: one message per UDP datagram of at most 4096 bytes, byte 0 its type,
// the body from byte 1 (offsets below are datagram offsets; P is the length of the peer_info
// before). Integers and floats little-endian, addresses and ports in network order.
//
//   3  find_peers         1 rid; 17 peer_info of the asker
//   4  peer_list          1 count (<= 40); 2 id (zero in ours); 18 count x peer_info
//   5  query_resource     1 rid; 17 peer_info of the asker; 17+P u32 tick; 21+P u64 offset
//   6  resource_reply     1 rid; 17 has (bool); 18 peer_info of the holder; 18+P u32 tick echoed
//   7  piece_request      1 rid; 17 sender id; 33 u32 sequence; 37 u32 tick; 41 count (<= 2);
//                         42 f32 progress; 46 f32 ratio; 50 count x u32 piece index
//   8  piece_data         1 rid; 17 sender id; 33 u32 sequence; 37 u32 tick; 41 priority;
//                         42 u32 piece index; 46 u16 length (<= 1024); 48 the piece's bytes
//   9  peer_leave, 10 download_stop, 11 upload_stop: 1 sender id
//   12 peer_introduce, 14 lan_hello, 16 tracker_keepalive: 1 peer_info
//   13 peer_hello         1 ack (bool); 2 peer_info of the sender
//   15 resource_announce  1 rid; 17 peer_info of the holder
//
// A piece is 1024 bytes of the video; piece k starts at byte k x 1024. Ticks are the sender's own
// and only ever compared by the sender when they come back.
#include <cstdint>

#include "peers/message_archive.h"
#include "peers/peer_info.h"
#include "peers/udp_socket.h"
#include "base/rid.h"

namespace peer_protocol {

enum type : uint8_t {
  kFindPeers = 3,
  kPeerList = 4,
  kQueryResource = 5,
  kResourceReply = 6,
  kPieceRequest = 7,
  kPieceData = 8,
  kPeerLeave = 9,
  kDownloadStop = 10,
  kUploadStop = 11,
  kPeerIntroduce = 12,
  kPeerHello = 13,
  kLanHello = 14,
  kResourceAnnounce = 15,
  kTrackerKeepalive = 16,
};

constexpr int kMaxDatagram = 4096;
constexpr uint32_t kPieceSize = 1024;
constexpr uint8_t kMaxRequestPieces = 2;

}  // namespace peer_protocol

// Bodies: each record's archive() reads or writes it whole (message_archive).

// 3 find_peers, 15 resource_announce.
struct id_peer_body {
  rid resource;
  peer_info peer;
  bool archive(message_archive& a);
};

// 4 peer_list.
struct peer_list_body {
  peer_list list;
  bool archive(message_archive& a) { return archive_peer_list(a, list); }
};

// 5 query_resource.
struct query_resource_body {
  rid resource;
  peer_info asker;
  uint32_t tick = 0;
  uint64_t offset = 0;
  bool archive(message_archive& a);
};

// 6 resource_reply.
struct resource_reply_body {
  rid resource;
  bool has = false;
  peer_info holder;
  uint32_t tick = 0;  // the asker's, echoed
  bool archive(message_archive& a);
};

// 7 piece_request. A count above 2 reads as 2.
struct piece_request_body {
  rid resource;
  uint8_t sender[16] = {};
  uint32_t sequence = 0;
  uint32_t tick = 0;
  uint8_t count = 0;
  float progress = 0.0f;
  float ratio = 0.0f;
  uint32_t pieces[peer_protocol::kMaxRequestPieces] = {};
  bool archive(message_archive& a);
};

// 8 piece_data. A length above 1024 fails.
struct piece_data_body {
  rid resource;
  uint8_t sender[16] = {};
  uint32_t sequence = 0;  // echoed
  uint32_t tick = 0;      // echoed
  uint8_t priority = 0;
  uint32_t index = 0;
  uint16_t length = 0;
  uint8_t data[peer_protocol::kPieceSize];
  bool archive(message_archive& a);
};

// 9 peer_leave, 10 download_stop, 11 upload_stop.
struct id_body {
  uint8_t id[16] = {};
  bool archive(message_archive& a) { return a.archive_id(id); }
};

// 12 peer_introduce, 14 lan_hello, 16 tracker_keepalive.
struct peer_body {
  peer_info peer;
  bool archive(message_archive& a) { return archive_peer_info(a, peer); }
};

// 13 peer_hello.
struct peer_hello_body {
  bool ack = false;
  peer_info peer;
  bool archive(message_archive& a) { return a.archive_bool(ack) && archive_peer_info(a, peer); }
};

// The type at byte 0 and the body from byte 1: the datagram's length, or -1 when it does not fit
// (nothing is to be sent then).
template <class Body>
int encode_message(uint8_t type, Body& body, uint8_t* buffer, int capacity) {
  if (!buffer || capacity < 1) return -1;
  buffer[0] = type;
  message_archive a = message_archive::writer(buffer, capacity, 1);
  return body.archive(a) ? a.position() : -1;
}

// The body of a datagram (its type is byte 0). False for no data, a datagram over 4096 bytes, or a
// body that runs past the datagram's end.
template <class Body>
bool decode_message(const uint8_t* data, int length, Body& body) {
  if (!data || length < 1 || length > peer_protocol::kMaxDatagram) return false;
  message_archive a = message_archive::reader(data, length, 1);
  return body.archive(a);
}

// Encodes into a buffer on the caller's stack and sends it with one send_to; false when the
// encoding fails, there is no socket, or the socket refuses or fails the send.
template <class Body>
bool send_message(udp_socket* socket, uint8_t type, Body& body, uint32_t ip, uint32_t port_word,
                  bool broadcast = false) {
  uint8_t buffer[peer_protocol::kMaxDatagram];
  const int n = encode_message(type, body, buffer, int(sizeof buffer));
  return n > 0 && socket && socket->send_to(ip, port_word, buffer, n, broadcast);
}

// The datagram a handler works on, as the receive thread gave it.
struct datagram {
  const uint8_t* data = nullptr;
  int length = 0;
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // network order
};

// A message owner's 255 handler entries, indexed by the type byte 0 to 254; an empty entry, and
// type 255, do nothing.
template <class Owner>
struct message_table {
  using handler = void (Owner::*)();
  handler entries[255] = {};

  void run(Owner& owner, uint8_t type) const {
    if (type < 255 && entries[type]) (owner.*entries[type])();
  }
  // Stores the datagram in `current` for the handler of its type, runs it, and clears it.
  void dispatch(Owner& owner, datagram& current, uint8_t type, const uint8_t* data, int length,
                uint32_t ip, uint16_t port) const {
    current = datagram{data, length, ip, port};
    run(owner, type);
    current = datagram{};
  }
};
