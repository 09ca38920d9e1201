#pragma once
// Per-connection Internet options and the dial-up list (WinINet / RAS stand-ins).
//
// Each connection ("LAN", or a dial-up entry's name) has a record in the registry store under
// HKEY_CURRENT_USER\Software\Orvo\InternetOptions\<connection>: "Flags" (dword),
// "AutoConfigURL" and "ProxyBypass" (texts). Linux is never reconfigured; every set and every
// notice is also recorded in the process so that tests can read them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::inet {

constexpr uint32_t PROXY_TYPE_DIRECT = 1;
constexpr uint32_t PROXY_TYPE_PROXY = 2;
constexpr uint32_t PROXY_TYPE_AUTO_PROXY_URL = 4;
constexpr uint32_t PROXY_TYPE_AUTO_DETECT = 8;

constexpr int INTERNET_OPTION_REFRESH = 37;
constexpr int INTERNET_OPTION_SETTINGS_CHANGED = 39;

constexpr const char* kLanConnection = "LAN";

struct PerConnectionOptions {
  uint32_t flags = PROXY_TYPE_DIRECT;
  std::optional<std::string> auto_config_url;  // absent: no text
  std::optional<std::string> bypass_list;
};

// An absent record answers like a fresh profile (PROXY_TYPE_DIRECT, no texts). False when the
// store cannot be read or the record is not well-formed.
bool query_options(const std::string& connection, PerConnectionOptions& out);
// Writes the whole record (texts that are absent are removed).
bool set_options(const std::string& connection, const PerConnectionOptions& options);
// Sets only the flags, as a per-connection option list of one entry does.
bool set_flags(const std::string& connection, uint32_t flags);
// InternetSetOption(NULL, option, NULL, 0) for the notices.
void send_notice(int option);

// What this process set and noticed, in order: "flags <connection> <value>", "notice <option>".
std::vector<std::string> recorded_calls();
void clear_recorded_calls();

// The connected dial-up entry, if any. Linux has none unless a test injects one.
std::optional<std::string> connected_dialup_entry();
void inject_dialup_entry(std::optional<std::string> name);

}  // namespace platform::inet
