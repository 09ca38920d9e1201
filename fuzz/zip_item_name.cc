// Stored names of package items: any bytes. Every accepted name resolves inside the folder it is
// unpacked into, with "/" separators only.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/zip_item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stored(reinterpret_cast<const char*>(data), size);
  std::string cleaned;
  if (!livepeer::clean_item_name(stored, cleaned)) return 0;
  if (cleaned.empty() || cleaned.size() > stored.size() || cleaned.size() > livepeer::kMaxItemName) abort();
  if (cleaned[0] == '/' || cleaned.find('\\') != std::string::npos || cleaned.find('\0') != std::string::npos)
    abort();
  // Lexically from inside the folder: the depth never drops below it.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= cleaned.size(); ++i) {
    if (i < cleaned.size() && cleaned[i] != '/') continue;
    const std::string_view part = std::string_view(cleaned).substr(start, i - start);
    if (part == "..") --depth;
    else if (!part.empty() && part != ".") ++depth;
    if (depth < 0) abort();
    start = i + 1;
  }
  if (depth == 0) abort();
  return 0;
}
