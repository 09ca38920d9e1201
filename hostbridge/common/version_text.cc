/*
 * Drops every space and turns each comma into a dot, keeping all other characters in order.
 */
#include "version_text.h"

namespace CLIENT {

std::string NormaliseVersionText(const std::string& product_version) {
  std::string out;
  for (char c : product_version) {
    if (c == ' ') continue;
    out += c == ',' ? '.' : c;
  }
  return out;
}

}  // namespace CLIENT
