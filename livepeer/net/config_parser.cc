/*
 * Splits a settings text into lines and files each line under a section. current_ tracks the
 * section that "key = value" lines go into. Sections are made on first mention and are held in
 * sections_ as owned pointers, so the session pointers handed out stay valid until the next parse
 * clears the map.
 */
#include "net/config_parser.h"

#include <string_view>

#include "net/net_helpers.h"

namespace livepeer {

namespace {

std::string_view trim_trailing(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

void C_config_parser::add_comment_prefix(const std::string& prefix) {
  comment_prefixes_.insert(prefix);
}

C_config_session* C_config_parser::get_section(const std::string& name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : it->second.get();
}

C_config_session* C_config_parser::section(const std::string& name) {
  std::unique_ptr<C_config_session>& s = sections_[name];
  if (!s) s = std::make_unique<C_config_session>(name);
  return s.get();
}

bool C_config_parser::parse(uint32_t length, const char* text) {
  sections_.clear();
  current_ = nullptr;
  // A null text reads as empty, whatever length says.
  std::string_view rest(text, text ? length : 0);
  size_t nul = rest.find('\0');
  if (nul != std::string_view::npos) rest = rest.substr(0, nul);

  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // Only a '\r' before a found '\n' is cut here; an unterminated last line keeps its trailing
    // '\r' at this point.
    if (eol != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    parse_line(line);
  }
  return true;
}

void C_config_parser::parse_line(std::string_view line) {
  line = trim_leading(line);
  if (line.empty()) return;
  for (const std::string& prefix : comment_prefixes_) {
    if (line.substr(0, prefix.size()) == prefix) return;
  }

  // '=' is tested before brackets, so "[a=b]" becomes key "[a" with value "b]".
  size_t eq = line.find('=');
  if (eq != std::string_view::npos) {
    // Pairs that come before any section header go into the root section "".
    if (!current_) current_ = section("");
    current_->set(std::string(trim_trailing(line.substr(0, eq))),
                  std::string(trim_blanks(line.substr(eq + 1))));
    return;
  }

  line = trim_trailing(line);
  size_t close = line.rfind(']');
  // The line is not empty here: trim_leading left a non-blank first character, so front() is valid
  // and close is at least 1.
  if (line.front() == '[' && close != std::string_view::npos) {
    std::string_view name = trim_trailing(trim_leading(line.substr(1, close - 1)));
    if (name.empty() || name.front() != '/') {
      current_ = section(std::string(name));
      return;
    }
    std::string_view closing = trim_leading(name.substr(1));
    std::string_view current_name = current_ ? std::string_view(current_->name()) : "";
    // A closing tag that does not name the current section is ignored.
    if (closing == current_name) current_ = section("");
    return;
  }

  // Any other line becomes a key with an empty value, so "verbose" gives verbose = "".
  if (!current_) current_ = section("");
  current_->set(std::string(line), "");
}

}  // namespace livepeer
