// libStreamGate.so exports `create` and `destory` only (export/streamgate.map).
#include "stream_gate.h"

// Both *out, when given, and the return value get the server built with default options, or null
// when construction throws.
extern "C" __attribute__((visibility("default"))) stream_gate_base* create(stream_gate_base** out, int) {
  stream_gate_base* server = nullptr;
  try {
    server = stream_gate::create();
  } catch (const std::exception&) {
    server = nullptr;
  }
  if (out) *out = server;
  return server;
}

extern "C" __attribute__((visibility("default"))) void destory(stream_gate_base** p) {
  // destroy stops the server's thread and drops its self-owned reference.
  if (p && *p) static_cast<stream_gate*>(*p)->destroy();
}
