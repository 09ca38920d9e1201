/*
 * Builds the byte strings sent to a broker and reads the two kinds of reply it sends. Every
 * builder starts from head, which writes the nine-byte head, and then appends fixed fields.
 * read_notice checks one whole UDP datagram, while read_message works on a growing TCP buffer and
 * reports how many bytes the caller may drop.
 */
#include "peers/broker_messages.h"

#include <cstring>

#include "shared/coding.h"

namespace livepeer::broker {
namespace {

// Reserves the full message size so the appends never reallocate; the length field counts the
// whole message, head included.
std::string head(size_t size, uint32_t code, char kind) {
  std::string s;
  s.reserve(size);
  orvo::PutFixed32LE(s, uint32_t(size));
  orvo::PutFixed32LE(s, code);
  s.push_back(kind);
  return s;
}

// Unknown codes give 0, which no length that passes the code check can equal.
size_t size_of(uint32_t code) {
  switch (code) {
    case kJoin:
      return kJoinSize;
    case kAccept:
      return kAcceptSize;
    case kPeerConnecting:
      return kPeerConnectingSize;
    case kListenResult:
      return kListenResultSize;
    default:
      return 0;
  }
}

}  // namespace

std::string keep_alive(const peer_record& own) {
  std::string s = head(kKeepAliveSize, kKeepAlive, 'U');
  uint8_t rec[peer_record::kWireSize];
  own.encode(rec);
  s.append(reinterpret_cast<const char*>(rec), sizeof rec);
  return s;
}

std::string join(const peer_id& target, uint8_t own_letter) {
  std::string s = head(kJoinSize, kJoin, 'T');
  uint8_t id[peer_id::kWireSize];
  target.encode(id);
  s.append(reinterpret_cast<const char*>(id), sizeof id);
  s.push_back(char(own_letter));
  return s;
}

// 9 head bytes + 8 token bytes + 1 letter = 18, kAcceptSize.
std::string accept(const uint8_t* token, uint8_t own_letter) {
  std::string s = head(kAcceptSize, kAccept, 'T');
  s.append(reinterpret_cast<const char*>(token), kTokenSize);
  s.push_back(char(own_letter));
  return s;
}

bool read_notice(const uint8_t* p, size_t size, notice& out) {
  if (size != kNoticeSize || orvo::DecodeFixed32LE(p) != kNoticeSize ||
      orvo::DecodeFixed32LE(p + 4) != kNotice)
    return false;
  // Notice layout: letter at 8, token at 9 to 16, IPv4 at 17, port at 21.
  out.letter = p[8];
  std::memcpy(out.token, p + 9, kTokenSize);
  out.ip = orvo::DecodeFixed32LE(p + 17);
  out.port = orvo::DecodeFixed16LE(p + 21);
  return true;
}

read_status read_message(const uint8_t* p, size_t size, message& out, size_t& used) {
  if (size < kTcpHeadSize) return read_status::more;
  const uint32_t length = orvo::DecodeFixed32LE(p);
  // out is reset as soon as a head is present, even when the message then proves bad.
  out = message{};
  out.code = orvo::DecodeFixed32LE(p + 4);
  // Only the two messages a broker sends are read; their sizes are fixed, so any other length
  // is garbage and is never waited for.
  if ((out.code != kPeerConnecting && out.code != kListenResult) || length != size_of(out.code))
    return read_status::bad;
  if (size < length) return read_status::more;
  // A listen result carries only byte 9; a peer-connecting message puts the IPv4 at 9, the port at
  // 13 and the letter at 15, 16 bytes in all.
  if (out.code == kListenResult) {
    out.result = p[9];
  } else {
    out.ip = orvo::DecodeFixed32LE(p + 9);
    out.port = orvo::DecodeFixed16LE(p + 13);
    out.letter = p[15];
  }
  used = length;
  return read_status::done;
}

}  // namespace livepeer::broker
