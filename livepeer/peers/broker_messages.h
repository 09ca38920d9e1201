#pragma once
// The messages between the NAT connector and a broker. Little-endian; IPv4 values are host order
// numbers. UDP datagrams start with length (u32, the whole datagram), code (u32) and one byte
// ('U' on the keep-alive, the requester's letter on a notice); TCP messages start with length,
// code and 'T'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "peers/peer_id.h"
#include "peers/peer_record.h"

namespace livepeer::broker {

inline constexpr uint32_t kKeepAlive = 100001;
inline constexpr uint32_t kNotice = 100002;
inline constexpr uint32_t kJoin = 1000001;
inline constexpr uint32_t kAccept = 1000002;
inline constexpr uint32_t kPeerConnecting = 1000003;
inline constexpr uint32_t kListenResult = 1000004;

inline constexpr size_t kKeepAliveSize = 39;
inline constexpr size_t kNoticeSize = 24;
inline constexpr size_t kTcpHeadSize = 9;
inline constexpr size_t kJoinSize = 22;
inline constexpr size_t kAcceptSize = 18;
inline constexpr size_t kPeerConnectingSize = 16;
inline constexpr size_t kListenResultSize = 10;
inline constexpr size_t kTokenSize = 8;

std::string keep_alive(const peer_record& own);
std::string join(const peer_id& target, uint8_t own_letter);
std::string accept(const uint8_t* token, uint8_t own_letter);

struct notice {
  uint8_t letter = 0;  // the requester's NAT letter
  uint8_t token[kTokenSize] = {};
  uint32_t ip = 0;  // the requester as the broker saw it
  uint16_t port = 0;
};
// Only a datagram of exactly 24 bytes whose length field says 24 and whose code is a notice.
bool read_notice(const uint8_t* data, size_t size, notice& out);

// A message from a broker on a TCP connection.
struct message {
  uint32_t code = 0;
  uint8_t result = 0;  // listen result
  uint32_t ip = 0;     // peer connecting
  uint16_t port = 0;
  uint8_t letter = 0;
};
enum class read_status { more, done, bad };
// Reads the message at the front of `data`: `more` while its head or body is incomplete, `bad`
// when its length is not the size of a known code (the connection cannot be read any further),
// else `done` with `used` set to its size.
read_status read_message(const uint8_t* data, size_t size, message& out, size_t& used);

}  // namespace livepeer::broker
