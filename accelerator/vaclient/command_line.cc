/*
 * Joins argv into one line, cuts the four launch values out by key, then reads them as strict
 * decimals; decimal() stops at the first non-digit and checks for overflow before each multiply,
 * so a result never exceeds its max.
 */
#include "command_line.h"

#include <limits>
#include <vector>

#include "shared/launch_line.h"

namespace vaclient {

namespace {

// Digits only: no sign, no blanks, no base prefix, nothing after. Empty on overflow.
std::optional<uint64_t> decimal(const std::string& text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = unsigned(c - '0');
    // The check comes before v*10+d can pass max: with max 65535 and v=6553, d=6 gives
    // (65535-6)/10=6552, so 65536 is refused, while d=5 gives 6553 and 65535 passes.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string join_arguments(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

std::optional<CommandLineValues> parse_command_line(const std::string& line) {
  std::vector<std::string> v = orvo::find_launch_values(
      line, {{"ServiceIP:"}, {"ServicePort:"}, {"ModuleGUID:"}, {"ProcessID:", true}});
  if (v.size() < 4) return std::nullopt;
  return CommandLineValues{v[0], v[1], v[2], v[3]};
}

std::optional<SessionNumbers> read_session_numbers(const CommandLineValues& values) {
  auto port = decimal(values.service_port, 65535);
  auto id = decimal(values.module_guid, std::numeric_limits<uint64_t>::max());
  auto pid = decimal(values.process_id, uint64_t(std::numeric_limits<int32_t>::max()));
  // Port 0 parses but is refused; a zero module id or process id is kept.
  if (!port || *port == 0 || !id || !pid) return std::nullopt;
  return SessionNumbers{uint16_t(*port), *id, int32_t(*pid)};
}

}  // namespace vaclient
