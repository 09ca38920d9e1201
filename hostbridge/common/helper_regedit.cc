/*
 * Holds one key under the current user's hive for SetStringValue and GetStringValue. Both fail
 * until Open succeeds, and Close makes them fail again. Close never resets path_, so it collects
 * every sub key opened.
 */
#include "helper_regedit.h"

#include "text_cut.h"

namespace Common {

namespace reg = platform::reg;

bool CHelperRegedit::Open(const std::string& sub_key) {
  Close();
  // An empty key_ stands for the hive itself; path_ is left as it was.
  if (sub_key.empty()) {
    key_.clear();
    open_ = true;
    return true;
  }
  // An existing key is reused; it is created only when absent.
  if (!reg::key_exists(reg::HKEY_CURRENT_USER, sub_key) &&
      !reg::create_key(reg::HKEY_CURRENT_USER, sub_key))
    return false;
  key_ = sub_key;
  open_ = true;
  // The original appended to a fixed buffer of 260 characters on every open.
  path_ = CutToUnits(path_ + "\\" + sub_key, 259);
  return true;
}

void CHelperRegedit::Close() {
  open_ = false;
  key_.clear();
}

bool CHelperRegedit::SetStringValue(const std::string& name, const std::string& value) {
  return open_ && reg::set_value(reg::HKEY_CURRENT_USER, key_, name, reg::Value::sz(value));
}

bool CHelperRegedit::GetStringValue(const std::string& name, std::string& value) const {
  reg::Value v;
  if (!open_ || !reg::get_value(reg::HKEY_CURRENT_USER, key_, name, v)) return false;
  // Only the two string types count; any other type gives false and leaves value unchanged.
  if (v.type != reg::REG_SZ && v.type != reg::REG_EXPAND_SZ) return false;
  value = v.text;
  return true;
}

}  // namespace Common
