// The launch command line from the bridge, as the accelerator host and the updater read it: both
// must find the same values in the same line, and the numbers read must be the digits given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "autoupdate/command_line.h"
#include "vaclient/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const OrvoAutoUpdate::CommandLine updater = OrvoAutoUpdate::ParseCommandLine(line);
  for (const std::string* v : {&updater.service_ip, &updater.service_port, &updater.module_guid})
    if (v->find(';') != std::string::npos) abort();

  const auto host = vaclient::parse_command_line(line);
  if (!host) return 0;
  if (host->service_ip != updater.service_ip || host->service_port != updater.service_port ||
      host->module_guid != updater.module_guid)
    abort();
  const auto numbers = vaclient::read_session_numbers(*host);
  if (!numbers) return 0;
  if (numbers->port == 0 || OrvoAutoUpdate::ReadPort(host->service_port) != numbers->port) abort();
  // The id is the digits given, leading zeros aside.
  const std::string& guid = host->module_guid;
  const size_t first = guid.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : guid.substr(first);
  if (std::to_string(numbers->module_id) != digits) abort();
  return 0;
}
