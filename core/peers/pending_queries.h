#pragma once
// The query_resource messages the pool sent that no resource_reply has answered yet. A reply is an
// answer only to a query for its rid that went to the address it comes from (IPv4 and port) and
// to the holder its record names; anything else is a reply nobody asked for. A query waits at most
// kLifeMs; when the table is full the oldest query makes room.
//
// No lock of its own: its owner (the pool) holds its lock around every call.
#include <cstddef>
#include <cstdint>
#include <vector>

class pending_queries {
 public:
  static constexpr size_t kMaxEntries = 512;
  static constexpr uint32_t kLifeMs = 5000;

  // A query for the rid went to the holder at ip:port (network order) at `tick`; a query already
  // waiting there for the same rid and holder waits anew from `tick`.
  void note(uint32_t rid_word, uint32_t holder_word, uint32_t ip, uint16_t port, uint32_t tick);
  // Whether a reply about the rid from the holder at ip:port answers a waiting query.
  bool awaits(uint32_t rid_word, uint32_t holder_word, uint32_t ip, uint16_t port,
              uint32_t tick) const;
  // As awaits, and the query it answers stops waiting: a second reply answers nothing.
  bool take(uint32_t rid_word, uint32_t holder_word, uint32_t ip, uint16_t port, uint32_t tick);
  size_t size() const { return entries_.size(); }

 private:
  struct entry {
    uint32_t rid_word;
    uint32_t holder_word;
    uint32_t ip;
    uint16_t port;
    uint32_t tick;
  };
  // The waiting query the reply answers, or entries_.end().
  std::vector<entry>::const_iterator find(uint32_t rid_word, uint32_t holder_word, uint32_t ip,
                                          uint16_t port, uint32_t tick) const;
  void expire(uint32_t tick);

  std::vector<entry> entries_;
};
