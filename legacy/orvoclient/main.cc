// OrvoClient: tells a web page that the client is installed by answering the cross-domain policy
// request on 127.0.0.1:35682. "/Service" registers it as a service, "/RegServer" and
// "/UnregServer" as a plain program; without a switch it runs as the service when the store
// started it so, else as a plain process until SIGTERM or SIGINT.
#include "orvo_client_module.h"

int main(int argc, char** argv) {
  COrvoClientModule module;
  return module.WinMain(argc, argv) == 0 ? 0 : 1;
}
