#pragma once
// Profile ("ini") files, as GetPrivateProfileString and WritePrivateProfileString gave them, on
// UTF-8 text files.
//
// A line "[name]" opens a section; "key=value" lines belong to the section above them. Section
// and key names match without regard to ASCII case, the first match counts. Names and values are
// read with surrounding blanks cut, and a value in matching double or single quotes loses them.
// Lines end in LF or CR LF; other lines (comments, junk) are kept and skipped.
#include <string>

namespace platform {

// The value of `key` in `section` of the file, or `default_value` when the file, the section or
// the key is missing.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& default_value, const std::string& path);

// Sets `key` in `section` to `value`: the file, the section or the key is created when missing
// (an existing key keeps its spelling), and every other line stays as it was. The file is replaced atomically; its folder must exist.
// A value holding a line break is refused (false), as it would split the line.
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path);

}  // namespace platform
