// One player connection's bytes, cut into blocks at places the input chooses, fed to a server
// whose net io takes everything. The server must never read or write outside its buffers, and
// what it sends must be whole chunked messages after the handshake answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtmp/amf_protocol_server.h"
#include "platform/log.h"

using namespace livepeer;

namespace {

class AcceptingIo : public I_amf_net_io {
 public:
  bool send(const void* data, uint32_t length) override {
    if (length == 0 || !data) abort();
    std::memcpy(last.data(), data, std::min<size_t>(length, last.size()));
    total += length;
    return true;
  }
  std::vector<uint8_t> last = std::vector<uint8_t>(16);
  uint64_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::set_log_sink([](platform::LogChannel, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  // The first byte picks the block size; the handshake is supplied so that chunks get parsed.
  const size_t block = 1 + data[0] % 64 * 37;
  ++data;
  --size;
  AcceptingIo io;
  C_amf_protocol_server server(&io);
  std::vector<uint8_t> handshake(1537 + 1536, 3);
  if (!server.feed(handshake.data(), uint32_t(handshake.size()))) abort();
  for (size_t at = 0; at < size; at += block) {
    const size_t n = std::min(block, size - at);
    if (!server.feed(data + at, uint32_t(n))) break;
  }
  // The sending side, in whatever state the input left.
  server.send_control("reset");
  server.send_control("start");
  server.send_control("access");
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  amf_message_view view{{5, 0, 0, 1, 0, 0, 5, 9, 0, 0, 0, 0}, payload};
  server.send_media(view);
  server.send_media(view);
  return 0;
}
