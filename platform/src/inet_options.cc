/*
 * Keeps per-connection internet options as values in the current user's registry, one key per
 * connection; an empty connection name means the LAN connection. query_options and set_options
 * read and write the Flags, AutoConfigURL and ProxyBypass values. set_flags and send_notice also
 * append a text line to a mutex-guarded call log, which recorded_calls copies out and
 * clear_recorded_calls empties. The dial-up entry is only whatever inject_dialup_entry last
 * stored.
 */
#include "platform/inet_options.h"

#include <mutex>

#include "platform/registry.h"

namespace platform::inet {

namespace {

const char* const kRoot = "Software\\Orvo\\InternetOptions\\";

std::mutex g_mutex;
std::vector<std::string> g_calls;
std::optional<std::string> g_dialup;

void record(std::string call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::move(call));
}

std::string key_of(const std::string& connection) {
  // For example, an empty name gives kRoot followed by kLanConnection, and "Work" gives kRoot
  // followed by "Work".
  return kRoot + (connection.empty() ? std::string(kLanConnection) : connection);
}

// 1: found, 0: absent, -1: the store cannot be read.
int read_value(const std::string& key, const char* name, reg::Value& out) {
  std::string error;
  if (reg::get_value(reg::HKEY_CURRENT_USER, key, name, out, &error)) return 1;
  // Tells an absent key or value apart from other failures by the prefix of the error text, so a
  // change to that wording in the registry layer would turn absences into read errors.
  return error.rfind("registry: no ", 0) == 0 ? 0 : -1;
}

}  // namespace

// Fills a local copy and assigns out only when every value reads, so a failure leaves out
// unchanged. Absent values keep the PerConnectionOptions defaults, but a present value of the
// wrong type fails.
bool query_options(const std::string& connection, PerConnectionOptions& out) {
  const std::string key = key_of(connection);
  PerConnectionOptions o;
  reg::Value v;
  int r = read_value(key, "Flags", v);
  if (r < 0 || (r == 1 && v.type != reg::REG_DWORD)) return false;
  if (r == 1) o.flags = v.dword;
  for (auto [name, field] : {std::pair{"AutoConfigURL", &o.auto_config_url},
                             std::pair{"ProxyBypass", &o.bypass_list}}) {
    r = read_value(key, name, v);
    if (r < 0 || (r == 1 && v.type != reg::REG_SZ)) return false;
    if (r == 1) *field = v.text;
  }
  out = o;
  return true;
}

bool set_options(const std::string& connection, const PerConnectionOptions& options) {
  const std::string key = key_of(connection);
  // Flags is written first, so a later failure leaves Flags changed and the other values as they
  // were.
  if (!reg::set_value(reg::HKEY_CURRENT_USER, key, "Flags", reg::Value::dw(options.flags)))
    return false;
  for (auto [name, field] : {std::pair{"AutoConfigURL", &options.auto_config_url},
                             std::pair{"ProxyBypass", &options.bypass_list}}) {
    // An unset optional deletes the value, so a later query sees it as absent. A failed delete is
    // not reported.
    if (*field) {
      if (!reg::set_value(reg::HKEY_CURRENT_USER, key, name, reg::Value::sz(**field))) return false;
    } else {
      reg::delete_value(reg::HKEY_CURRENT_USER, key, name);
    }
  }
  return true;
}

bool set_flags(const std::string& connection, uint32_t flags) {
  // Logged before the write, so the log shows the call even when the write fails.
  record("flags " + (connection.empty() ? std::string(kLanConnection) : connection) + " " +
         std::to_string(flags));
  return reg::set_value(reg::HKEY_CURRENT_USER, key_of(connection), "Flags", reg::Value::dw(flags));
}

// Only appends to the call log.
void send_notice(int option) { record("notice " + std::to_string(option)); }

std::vector<std::string> recorded_calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Returns a copy, so the caller can read it without holding the lock.
  return g_calls;
}

void clear_recorded_calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
}

std::optional<std::string> connected_dialup_entry() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_dialup;
}

void inject_dialup_entry(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_dialup = std::move(name);
}

}  // namespace platform::inet
