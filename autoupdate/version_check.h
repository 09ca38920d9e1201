#pragma once
// The version check: the installed shell's product version against the published version
// document named in "OrvoConfig.xml".
#include <string>

namespace OrvoAutoUpdate {

struct VersionCheck {
  bool newer = false;
  std::string version;      // published; empty when it could not be read
  std::string description;  // published
};

// Versions compare by their first two numbers ("." separated, empty pieces dropped, missing ones
// 0): 2 when the installed major is lower, 1 when the majors are equal and the installed minor is
// lower, else 0. A text whose number is not a whole decimal number cannot be read: 0, with one
// debug line.
int CompareVersion(const std::string& installed, const std::string& published);

// The "ProductVersion" of the shell's program (OrvoLoader) in `program_folder` (ending in "/"),
// in dotted form; empty when it has none.
std::string InstalledVersion(const std::string& program_folder);

// Reads the configuration at `config_path` and the version document it names.
VersionCheck CheckVersion(const std::string& program_folder, const std::string& config_path);

}  // namespace OrvoAutoUpdate
