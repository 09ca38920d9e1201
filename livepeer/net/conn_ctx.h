#pragma once
// The tag at the start of every socket context that a download module, or one of its server
// clients, hands to the module's NAT module. The module routes each socket event by it.
#include <cstdint>

namespace livepeer {

enum conn_type : uint32_t {
  kConnPeer = 0,
  kConnTracker = 1,
  kConnTimeServer = 2,
  kConnHttpSource = 3,
  kConnLogServer = 4,
};

// First base of every context given to the NAT module as its void* context. Contexts go in as
// conn_ctx* and come back out as conn_ctx*, so the tag is read through the type, never by
// peeking at the first word of an untyped pointer. Owners delete their contexts by their own
// type.
struct conn_ctx {
  uint32_t conn_type;
};

// The void* an engine carries for a context, and back.
inline void* as_void(conn_ctx* c) { return c; }
inline conn_ctx* as_ctx(void* p) { return static_cast<conn_ctx*>(p); }

}  // namespace livepeer
