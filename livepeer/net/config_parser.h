#pragma once
// Reads an INI-like settings text into named sections: "[name]" opens a section, "[/name]" returns
// to the root section "", "key = value" lines fill the current section.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "net/config_session.h"

namespace livepeer {

class C_config_parser {
 public:
  C_config_parser() = default;
  C_config_parser(const C_config_parser&) = delete;
  C_config_parser& operator=(const C_config_parser&) = delete;

  // Lines that begin with `prefix` after their leading blanks are skipped.
  void add_comment_prefix(const std::string& prefix);

  // Forgets every section, then reads `length` bytes of `text`; a NUL ends the text. Always true:
  // lines that fit no rule become keys with empty values or are ignored.
  bool parse(uint32_t length, const char* text);

  // The section of that name ("" for the root), or null. Owned by the parser until the next parse.
  C_config_session* get_section(const std::string& name) const;

 private:
  void parse_line(std::string_view line);
  C_config_session* section(const std::string& name);

  std::set<std::string> comment_prefixes_;
  C_config_session* current_ = nullptr;
  std::map<std::string, std::unique_ptr<C_config_session>> sections_;
};

}  // namespace livepeer
