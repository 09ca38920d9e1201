/*
 * Reads a module id as plain decimal digits; empty text, signs, spaces or overflow throw.
 */
#include "module_id_text.h"

#include <stdexcept>

namespace CLIENT {

uint64_t ParseModuleId(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("empty module id");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("module id is not a number: " + text);
    uint64_t digit = uint64_t(c - '0');
    // With v = 1844674407370955161, digit 5 reaches UINT64_MAX exactly, while digit 6 throws.
    if (v > (UINT64_MAX - digit) / 10) throw std::out_of_range("module id too large: " + text);
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace CLIENT
