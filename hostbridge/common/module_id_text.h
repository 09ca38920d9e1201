#pragma once
// A module id as configuration files and launch lines write it.
#include <cstdint>
#include <string>

namespace CLIENT {

// An unsigned decimal 64-bit number, digits only; throws std::invalid_argument or
// std::out_of_range otherwise.
uint64_t ParseModuleId(const std::string& text);

}  // namespace CLIENT
