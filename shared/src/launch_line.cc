/*
 * Splits a launch line into the values of the keys given, each searched from the previous key's
 * position, so "A:1;B:2" with keys "A:" and "B:" gives "1" and "2".
 */
#include "shared/launch_line.h"

#include <cstring>

namespace orvo {

std::vector<std::string> find_launch_values(const std::string& line,
                                            const std::vector<LaunchKey>& keys) {
  std::vector<std::string> values;
  size_t from = 0;
  for (const LaunchKey& k : keys) {
    size_t at = line.find(k.name, from);
    if (at == std::string::npos) break;
    size_t begin = at + std::strlen(k.name);
    size_t end = k.rest_of_line ? std::string::npos : line.find(';', begin);
    values.push_back(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    from = at;
  }
  return values;
}

}  // namespace orvo
