#pragma once
// The bridge's configuration files. Each exists as a built-in default, an install copy in the
// shell's program folder and a user copy in application data + "Orvo/Client/". Process reconciles
// the three by their root attribute "ver" and hands back the user copy's path, which is the only
// copy read or written afterwards.
#include <map>
#include <mutex>
#include <string>

namespace Conf {

class ConfFileProcess {
 public:
  // The process's instance: install folder = the folder of the program file (the shell's), user
  // folder = application data + "Orvo/Client/", created when missing.
  static ConfFileProcess& Instance();

  // Both folders end in '/'. Creates nothing.
  ConfFileProcess(std::string install_folder, std::string user_folder);
  ConfFileProcess(const ConfFileProcess&) = delete;
  ConfFileProcess& operator=(const ConfFileProcess&) = delete;

  // Reconciles `name` (a name of the defaults table) and returns its user path. Never fails:
  // copies, deletes and saves that fail leave the caller's load to decide.
  std::string Process(const std::string& name);

  // The two halves, on the current file: the install copy wins when its "ver" is the built-in
  // one (true); otherwise the built-in default does.
  bool validate_LocalConf();
  void validate_UserConf();

 private:
  std::string DefaultVersion();

  std::mutex mutex_;  // Process is called from the shell's thread; kept simple for any other
  std::string current_;
  std::string install_folder_;
  std::string user_folder_;
  std::map<std::string, std::string> defaults_;
  std::string user_path_;
  std::string install_path_;
};

// The built-in texts, by file name.
extern const char kLoaderConfigDefault[];
extern const char kOrvoConfigDefault[];
extern const char kOrvoSwfcDefault[];

}  // namespace Conf
