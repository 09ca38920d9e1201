#pragma once
// Helpers of the peer-side suites: a socket that records what would be sent, a node that sends
// through it with its ticks set by the test, an in-memory cache of whole videos, and datagrams
// built and read with the engine's codec.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stub_stream.h"
#include "peers/node_context.h"
#include "peers/peer_messages.h"
#include "peers/udp_socket.h"

namespace core_testing {

// Bytes from hexadecimal text; spaces are ignored.
inline std::vector<uint8_t> from_hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

inline uint32_t ip_of(const char* dotted) { return inet_addr(dotted); }
inline uint16_t port_of(uint16_t host_order) { return htons(host_order); }

// An id whose first word is `word` and whose other bytes are `fill`.
inline void make_id(uint8_t (&id)[16], uint32_t word, uint8_t fill = 0x55) {
  std::memset(id, fill, 16);
  orvo::EncodeFixed32LE(id, word);
}

inline rid make_rid(uint32_t word, uint8_t fill = 0x33) {
  rid r;
  make_id(r.bytes, word, fill);
  return r;
}

inline peer_info make_info(uint32_t word, const char* address = nullptr, uint16_t port = 0) {
  peer_info p;
  make_id(p.node_id, word, 0x77);
  if (address) {
    p.addresses[0].ip = ip_of(address);
    p.addresses[0].port_word = port_of(port);
    p.count = 1;
  }
  return p;
}

template <class Body>
std::vector<uint8_t> datagram_of(uint8_t type, Body body) {
  std::vector<uint8_t> out(peer_protocol::kMaxDatagram);
  int n = encode_message(type, body, out.data(), int(out.size()));
  EXPECT_GT(n, 0);
  out.resize(size_t(n > 0 ? n : 0));
  return out;
}

struct sent_datagram {
  uint32_t ip = 0;
  uint32_t port_word = 0;
  std::vector<uint8_t> bytes;
  bool broadcast = false;

  uint8_t type() const { return bytes.empty() ? 0 : bytes[0]; }
  template <class Body>
  Body body() const {
    Body b;
    EXPECT_TRUE(decode_message(bytes.data(), int(bytes.size()), b)) << "type " << int(type());
    return b;
  }
};

// Records every send instead of sending; sends succeed.
class recording_socket : public udp_socket {
 public:
  recording_socket() : udp_socket(nullptr) {}
  bool send_to(uint32_t ip, uint32_t port_word, const uint8_t* data, int length,
               bool broadcast) override {
    sent.push_back({ip, port_word, std::vector<uint8_t>(data, data + length), broadcast});
    return true;
  }
  std::vector<sent_datagram> of_type(uint8_t type) const {
    std::vector<sent_datagram> out;
    for (const auto& s : sent)
      if (s.type() == type) out.push_back(s);
    return out;
  }
  std::vector<sent_datagram> sent;
};

// A node with id word `word` at 10.1.0.1:35681 that sends through a recording socket.
struct test_node {
  explicit test_node(uint32_t word = 0x0A0A0A0A, uint32_t tick = 100000) {
    node.socket = &socket;
    node.self = make_info(word, "10.1.0.1", 35681);
    node.tick = tick;
  }
  void at(uint32_t tick) { node.tick = tick; }
  uint32_t now() const { return node.now(); }

  recording_socket socket;
  node_context node;
};

// Whole videos in memory, found by the rid's first word. A held video has every offset, as a
// finished cache file does; reads past its end give 0 bytes.
class memory_stream : public stub_stream {
 public:
  void add(const rid& id, std::vector<uint8_t> bytes) { videos_[id.word()] = std::move(bytes); }

  bool has_data(const rid& id, uint32_t, uint32_t) override { return videos_.count(id.word()) > 0; }
  bool read(std::string&, const rid& id, uint64_t offset, uint8_t* buffer, uint32_t length,
            int32_t& bytes_read) override {
    bytes_read = 0;
    auto it = videos_.find(id.word());
    if (it == videos_.end() || offset >= it->second.size()) return true;
    const uint64_t n = std::min<uint64_t>(length, it->second.size() - offset);
    std::memcpy(buffer, it->second.data() + offset, size_t(n));
    bytes_read = int32_t(n);
    return true;
  }

 private:
  std::map<uint32_t, std::vector<uint8_t>> videos_;
};

// Seeded bytes standing in for a video.
inline std::vector<uint8_t> video_bytes(size_t n, uint32_t seed = 7) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  return out;
}

}  // namespace core_testing
