#pragma once
// The bridge's configuration files. Process hands back the path of a file's user copy
// (application data + "Orvo/Client/" + name), which is the only copy read or written afterwards.
#include <string>

namespace Conf {

class ConfFileProcess {
 public:
  static ConfFileProcess& Instance();

  // Makes sure the user folder exists and returns the user path of `name`. A missing user copy of
  // "loader_config.xml" is written from the built-in default; an existing one is left as it is.
  std::string Process(const std::string& name);

 private:
  ConfFileProcess() = default;
};

// The built-in "loader_config.xml".
extern const char kLoaderConfigDefault[];

}  // namespace Conf
