#pragma once
// Fixed-size wide buffers of the original (MAX_PATH paths and the like), as a cut of UTF-8 text.
#include <string>

#include "platform/text.h"

namespace Common {

// `text` cut to at most `units` UTF-16 units (a surrogate pair is never split).
inline std::string CutToUnits(const std::string& text, size_t units) {
  std::u16string w = platform::utf8_to_utf16(text);
  if (w.size() <= units) return text;
  size_t n = units;
  if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  return platform::utf16_to_utf8(w.substr(0, n));
}

}  // namespace Common
