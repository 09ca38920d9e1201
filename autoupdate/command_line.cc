/*
 * Reads the updater's three launch values in order and turns a port string into a number.
 */
#include "command_line.h"

#include <vector>

#include "shared/launch_line.h"

namespace OrvoAutoUpdate {

CommandLine ParseCommandLine(const std::string& argument) {
  std::vector<std::string> v =
      orvo::find_launch_values(argument, {{"ServiceIP:"}, {"ServicePort:"}, {"ModuleGUID:"}});
  // Padding to three gives every missing value an empty string.
  v.resize(3);
  return CommandLine{v[0], v[1], v[2]};
}

uint16_t ReadPort(const std::string& text) {
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // Overflow is checked after each digit, so "65536" gives 0; an empty text gives 0 too.
    v = v * 10 + unsigned(c - '0');
    if (v > 65535) return 0;
  }
  return uint16_t(v);
}

}  // namespace OrvoAutoUpdate
