// AMF0 values and commands from any bytes. What decodes must re-encode into no more room than it
// took, and the re-encoded bytes must decode and encode to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtmp/amf_value.h"
#include "platform/log.h"

using namespace livepeer;

namespace {

// A failed decode must report zero bytes used, and a success must use between 1 and size bytes.
// Re-encoding must fit in the bytes it took, and one byte less must make it return 0, so n is the
// exact size needed. Decoding that encoding must consume all n bytes, and encoding a clone of the
// result must give the same bytes.
void check_value(const uint8_t* data, size_t size) {
  size_t used = 0;
  std::unique_ptr<I_value> v = decode_amf_value(data, size, &used);
  if (!v) {
    if (used != 0) abort();
    return;
  }
  if (used == 0 || used > size) abort();
  std::vector<uint8_t> once(used);
  const size_t n = encode_amf_value(*v, once.data(), once.size());
  if (n == 0 || n > used) abort();
  if (encode_amf_value(*v, once.data(), n - 1) != 0) abort();
  once.resize(n);
  size_t again_used = 0;
  std::unique_ptr<I_value> again = decode_amf_value(once.data(), once.size(), &again_used);
  if (!again || again_used != n) abort();
  std::vector<uint8_t> twice(n);
  if (encode_amf_value(*again->clone(), twice.data(), n) != n || twice != once) abort();
  print_amf_value(0, *again);
}

// A command is decoded from the whole input. It must re-encode into no more than size bytes,
// decode again with as many further values, and encode back to identical bytes.
void check_invoke(const uint8_t* data, size_t size) {
  std::unique_ptr<amf_invoke> inv = decode_amf_invoke(data, size);
  if (!inv) return;
  std::vector<uint8_t> once(size);
  const size_t n = encode_amf_invoke(*inv, once.data(), once.size());
  if (n == 0 || n > size) abort();
  once.resize(n);
  std::unique_ptr<amf_invoke> again = decode_amf_invoke(once.data(), once.size());
  if (!again || again->further.size() != inv->further.size()) abort();
  std::vector<uint8_t> twice(n);
  if (encode_amf_invoke(*again, twice.data(), n) != n || twice != once) abort();
  print_amf_invoke(*again);
}

}  // namespace

// The static initializer installs a silent log sink once per process, before the first input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::set_log_sink([](platform::LogChannel, std::string_view) {});
    return true;
  }();
  (void)quiet;
  check_value(data, size);
  check_invoke(data, size);
  return 0;
}
