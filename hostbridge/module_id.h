#pragma once
// Module ids of the client programs and the launch command line that tells a client where the
// control server is.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "module_id_text.h"

namespace CLIENT {

// The id for an 8-bit text, "/root/client/<name>/id": from the text's MD5 digest d,
// high = LE32(d[0..3]) + d[4] + ... + d[7], low = LE32(d[8..11]) + d[12] + ... + d[15], each
// modulo 2^32.
uint64_t ModuleGuidOf(const std::string& text);

// "<exe> ServiceIP:127.0.0.1;ServicePort:<port>;ModuleGUID:<id>;FlashName:tv;ProcessID:<pid>".
// The program gets it as argv [exe, everything after the exe and its space].
struct ModuleCommandLine {
  std::string line;  // the whole line, as the debug output shows it
  std::string arguments;
};
ModuleCommandLine MakeModuleCommandLine(const std::string& exe, uint16_t port, uint64_t id,
                                        pid_t pid);

}  // namespace CLIENT
