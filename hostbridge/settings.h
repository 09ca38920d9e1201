#pragma once
// The settings exports that need no controller: the Run value, the Flash Player version test,
// the accelerator's cache folder in "Orvo.ini", the shell's version and the page addresses.
#include <string>

namespace CLIENT {

// The Run value "Loader" of the current user (the shell's program file). Nothing starts the shell
// at login on Linux: the value is only recorded.
void SetAutoStart(bool on);
bool GetAutoStart();

// Zeroes the 4 bytes of `out`, copies at most 3 characters of the Flash Player's version text and
// a NUL, and answers whether the text starts with '1' or a character from '9' up.
bool CheckFlashActivexVersion(char* out);

// "Orvo.ini" in application data + "Orvo/Client/", section "PATH", key OrvoP2SP_path. The read
// is cut to 259 UTF-16 units.
std::string OrvoIniPath();
void SetVAFilePath(const std::string& path);
std::string GetVAFilePath();

// ProductVersion of "OrvoLoader.exe" in the shell's program folder; empty when missing.
std::string GetShellVersion();

std::string HelperBookUrl();
std::string UserResultUrl();
std::string WebSiteUrl();

}  // namespace CLIENT
