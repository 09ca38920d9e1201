#pragma once
// The updater's launch argument: the bridge's launch line, of which it reads "ServiceIP:",
// "ServicePort:" and "ModuleGUID:" (each to the next ';'). "FlashName:" and "ProcessID:" are not
// read.
#include <cstdint>
#include <string>

namespace OrvoAutoUpdate {

// A key that is missing leaves its value and every later one empty.
struct CommandLine {
  std::string service_ip;
  std::string service_port;
  std::string module_guid;
};

CommandLine ParseCommandLine(const std::string& argument);

// Decimal digits within 0-65535; anything else is 0.
uint16_t ReadPort(const std::string& text);

}  // namespace OrvoAutoUpdate
