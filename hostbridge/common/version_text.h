#pragma once
// A product version as the version resource writes it, in the dotted form versions are compared in.
#include <string>

namespace CLIENT {

// "3, 0, 0, 3" -> "3.0.0.3": spaces removed, ',' turned into '.'.
std::string NormaliseVersionText(const std::string& product_version);

}  // namespace CLIENT
