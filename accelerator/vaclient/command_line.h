#pragma once
// The launch command line the bridge gives the host:
//   "<exe> ServiceIP:127.0.0.1;ServicePort:<port>;ModuleGUID:<id>;FlashName:tv;ProcessID:<pid>"
#include <cstdint>
#include <optional>
#include <string>

namespace vaclient {

// The four values as cut from the line, not yet read as numbers.
struct CommandLineValues {
  std::string service_ip;
  std::string service_port;
  std::string module_guid;
  std::string process_id;
};

// argv[1..] joined with single spaces, as the one command line the host was started with.
std::string join_arguments(int argc, char** argv);

// Each key is searched from where the previous key was found; "ServiceIP:", "ServicePort:" and
// "ModuleGUID:" end at the next ';' (or the end of the line), "ProcessID:" takes the rest of the
// line. Keys are case-sensitive. Empty when a key is missing.
std::optional<CommandLineValues> parse_command_line(const std::string& line);

// The values as the session needs them.
struct SessionNumbers {
  uint16_t port;
  uint64_t module_id;
  int32_t process_id;
};

// Plain decimal digits only: port 1-65535, id within u64, pid within i32. Empty otherwise.
std::optional<SessionNumbers> read_session_numbers(const CommandLineValues& values);

}  // namespace vaclient
