#pragma once
// The launch command line the shell bridge gives its client programs:
//   "<exe> ServiceIP:127.0.0.1;ServicePort:<port>;ModuleGUID:<id>;FlashName:tv;ProcessID:<pid>"
#include <string>
#include <vector>

namespace orvo {

// A key of the line ("ServiceIP:"). Its value runs to the next ';' (or the end of the line), or
// with `rest_of_line` to the end of the line.
struct LaunchKey {
  const char* name;
  bool rest_of_line = false;
};

// Each key is searched from where the previous key was found (case-sensitive). The values of the
// keys found, in order, up to the first key that is missing.
std::vector<std::string> find_launch_values(const std::string& line,
                                            const std::vector<LaunchKey>& keys);

}  // namespace orvo
