/*
 * Reads and rewrites single entries of INI-style "[section]" and "key=value" files. Each call
 * reads the whole file and splits it into Line records that keep their own line ends; find_section
 * locates a section and entry_of parses its lines. A write edits those records and joins them
 * back, so untouched lines come out byte for byte with their CR/LF style, and then replaces the
 * file through a temporary file and rename. Section and key names match without regard to ASCII
 * case.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "file_io.h"
#include "platform/text.h"

namespace platform {
namespace {

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\n", "\r\n" or "" for a last line without one
};

std::vector<Line> split_lines(const std::string& data) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    Line l;
    if (nl == std::string::npos) {
      l.text = data.substr(start);
      start = data.size();
    } else {
      l.text = data.substr(start, nl - start);
      l.end = "\n";
      start = nl + 1;
    }
    // A CR before the LF moves into end: "a\r\nb" gives {"a","\r\n"} and {"b",""}, and a final
    // "x\r" gets end "\r"; empty data gives no lines.
    if (!l.text.empty() && l.text.back() == '\r') {
      l.text.pop_back();
      l.end = l.end.empty() ? "\r" : "\r\n";
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Strips only spaces and tabs.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}


// "[name]" -> true and the name.
bool section_of(const std::string& line, std::string& name) {
  std::string t = trim(line);
  // Text after ']' is ignored, so "[ Main ] ;c" gives "Main".
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = trim(t.substr(1, close - 1));
  return true;
}

// "key=value" -> true, the key and the value.
bool entry_of(const std::string& line, std::string& key, std::string& value) {
  // Splits at the first '=', so the value may hold more: "a = b=c" gives "a" and "b=c".
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = trim(line.substr(0, eq));
  // A key starting with ';' marks a comment line, which never matches.
  if (key.empty() || key[0] == ';') return false;
  value = trim(line.substr(eq + 1));
  // One matching pair of quotes is removed, so "\"x y\"" becomes x y; a lone quote stays.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return true;
}

bool read_file(const std::string& path, std::string& data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = detail::read_all(fd, data);
  close(fd);
  return ok;
}

// Index range [begin, end) of the first section called `section`'s entry lines; begin is the
// line after its header. False when there is no such section.
bool find_section(const std::vector<Line>& lines, const std::string& section, size_t& begin,
                  size_t& end) {
  std::string name;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the first section with a matching name is used, and its range runs to the next header
    // line, with blank and comment lines included.
    if (!section_of(lines[i].text, name) || !iequals(name, section)) continue;
    begin = i + 1;
    end = begin;
    while (end < lines.size() && !section_of(lines[end].text, name)) ++end;
    return true;
  }
  return false;
}

}  // namespace

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& default_value, const std::string& path) {
  std::string data;
  if (!read_file(path, data)) return default_value;
  std::vector<Line> lines = split_lines(data);
  size_t begin, end;
  if (!find_section(lines, section, begin, end)) return default_value;
  std::string k, v;
  for (size_t i = begin; i < end; ++i)
    if (entry_of(lines[i].text, k, v) && iequals(k, key)) return v;
  return default_value;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path) {
  // CR or LF would split the entry, '=' would cut the key short and ']' would end the header
  // early, so these are refused.
  if (value.find_first_of("\r\n") != std::string::npos ||
      key.find_first_of("\r\n=") != std::string::npos ||
      section.find_first_of("\r\n]") != std::string::npos)
    return false;
  std::string data;
  // A missing file counts as empty and is created.
  if (!read_file(path, data) && errno != ENOENT) return false;
  std::vector<Line> lines = split_lines(data);
  // New lines copy the first line end found in the file, or "\r\n" when no line has one.
  std::string eol = "\r\n";
  for (const Line& l : lines)
    if (!l.end.empty()) {
      eol = l.end;
      break;
    }
  const std::string entry = key + "=" + value;

  size_t begin, end;
  if (find_section(lines, section, begin, end)) {
    std::string k, v;
    bool done = false;
    for (size_t i = begin; i < end && !done; ++i) {
      if (entry_of(lines[i].text, k, v) && iequals(k, key)) {
        // Blanks that stood around the key or the '=' are not kept in the rewritten line.
        lines[i].text = k + "=" + value;  // the key keeps its spelling
        done = true;
      }
    }
    if (!done) {
      // After the section's last non-blank line, so that a blank line before the next section
      // stays where it was.
      size_t at = end;
      while (at > begin && trim(lines[at - 1].text).empty()) --at;
      // For a section [a=1, "", ""], at is the line after a=1; if that line ended the file without
      // a line end, it gets one so the new entry starts its own line.
      if (at > 0 && lines[at - 1].end.empty()) lines[at - 1].end = eol;
      lines.insert(lines.begin() + long(at), Line{entry, eol});
    }
  } else {
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = eol;
    lines.push_back(Line{"[" + section + "]", eol});
    lines.push_back(Line{entry, eol});
  }

  std::string out;
  for (const Line& l : lines) out += l.text + l.end;

  static std::atomic<unsigned> counter{0};
  // The process id plus a per-process counter keeps concurrent writers from sharing a temporary
  // name, and O_EXCL refuses a name that is left over.
  std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = detail::write_all(fd, out);
  // A failed close counts as a failed write; the temporary is then removed and the original file
  // is left as it was.
  ok = close(fd) == 0 && ok;
  // The temporary sits beside path, so rename replaces the file in one step and readers see either
  // the old or the new text; the file takes the temporary's 0644 mode.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace platform
