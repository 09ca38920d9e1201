#include "command_line.h"

#include <limits>

namespace vaclient {

namespace {

// Digits only: no sign, no blanks, no base prefix, nothing after. Empty on overflow.
std::optional<uint64_t> decimal(const std::string& text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = unsigned(c - '0');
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
  CommandLineValues out;
  size_t from = 0;
  struct Key {
    const char* name;
    std::string* value;
    bool rest_of_line;
  };
  const Key keys[] = {{"ServiceIP:", &out.service_ip, false},
                      {"ServicePort:", &out.service_port, false},
                      {"ModuleGUID:", &out.module_guid, false},
                      {"ProcessID:", &out.process_id, true}};
  for (const Key& k : keys) {
    size_t at = line.find(k.name, from);
    if (at == std::string::npos) return std::nullopt;
    size_t begin = at + std::char_traits<char>::length(k.name);
    size_t end = k.rest_of_line ? std::string::npos : line.find(';', begin);
    *k.value = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    from = at;
  }
  return out;
}

std::optional<SessionNumbers> read_session_numbers(const CommandLineValues& values) {
  auto port = decimal(values.service_port, 65535);
  auto id = decimal(values.module_guid, std::numeric_limits<uint64_t>::max());
  auto pid = decimal(values.process_id, uint64_t(std::numeric_limits<int32_t>::max()));
  if (!port || *port == 0 || !id || !pid) return std::nullopt;
  return SessionNumbers{uint16_t(*port), *id, int32_t(*pid)};
}

}  // namespace vaclient
