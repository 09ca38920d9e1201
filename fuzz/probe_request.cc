// The install probe's answer to the first piece a connection sends, read as GBK: the policy when
// the piece names "crossdomain.xml", else "0", and never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvo_http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const COrvoHttpServer server;
  const std::string_view piece(reinterpret_cast<const char*>(data), size);
  const std::string answer = server.Answer(piece);
  if (answer != "0" && answer != COrvoHttpServer::PolicyReply()) abort();
  // Plain ASCII around the name is always read as the name.
  if (piece.find("crossdomain.xml") != std::string_view::npos && answer == "0") {
    bool ascii = true;
    for (unsigned char ch : piece) ascii = ascii && ch < 0x80;
    if (ascii) abort();
  }
  return 0;
}
