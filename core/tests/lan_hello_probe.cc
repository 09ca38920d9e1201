// One LAN greeting from a fresh engine object: binds the engine's first free port, takes the
// host's addresses as the engine's start does, sends lan_broadcast_hello once and prints
// "port <n>" and "peer_info <hex>", the greeting's peer_info as it went on the wire.
#include <cstdio>

#include "core.h"
#include "peers/message_archive.h"

namespace {

// The engine with its greeting callable from here.
class probe_engine : public core {
 public:
  using core::lan_broadcast_hello;
};

}  // namespace

int main() {
  probe_engine engine;
  if (!engine.socket().bind_first_free_port()) {
    std::fprintf(stderr, "lan_hello_probe: no port binds\n");
    return 1;
  }
  engine.node().node_init(&engine.socket(), engine.socket().port());
  engine.lan_broadcast_hello();
  uint8_t buffer[64];
  peer_info self = engine.node().self;
  message_archive a = message_archive::writer(buffer, sizeof buffer, 0);
  if (!archive_peer_info(a, self)) return 1;
  std::printf("port %u\npeer_info ", unsigned(engine.socket().port()));
  for (int i = 0; i < a.position(); ++i) std::printf("%02x", buffer[i]);
  std::printf("\n");
  return 0;
}
