// libhostbridge_client.so: the two exports.
#include <new>

#include "udp_client.h"

// Stores a new client in *out, or null when allocation fails; a null out is ignored.
extern "C" __attribute__((visibility("default"))) void create(I_Udp_Server** out) {
  if (!out) return;
  *out = new (std::nothrow) hostbridge_client::UdpClient();
}

extern "C" __attribute__((visibility("default"))) void destroy(I_Udp_Server* server) {
  if (!server) return;
  // Destroy runs before delete; server must be an object made by create.
  auto* client = static_cast<hostbridge_client::UdpClient*>(server);
  client->Destroy();
  delete client;
}
