// Any text as /proc/net/route: every gateway it gives is a real address of a named interface.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/adapters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, gateway] : platform::parse_route_table(text)) {
    if (name.empty() || gateway == 0) abort();
  }
  return 0;
}
