#pragma once
// The registry stand-in: one text file per hive under $ORVO_REGISTRY_DIR (default
// ~/.local/share/orvo/registry/). Key paths use '\' (a '/' is taken as '\' too), are compared
// without regard to case and may end with a separator. Every change is an atomic rewrite of the
// hive file (temporary file + rename) under an flock, so processes may write at once.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::reg {

enum Hive : uint32_t {
  HKEY_CLASSES_ROOT = 0x80000000u,
  HKEY_CURRENT_USER = 0x80000001u,
  HKEY_LOCAL_MACHINE = 0x80000002u,
  HKEY_USERS = 0x80000003u,
};

enum Type : uint32_t {
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
};

struct Value {
  Type type = REG_SZ;
  std::string text;                // REG_SZ, REG_EXPAND_SZ (UTF-8)
  std::vector<std::string> multi;  // REG_MULTI_SZ; entries may be empty
  uint32_t dword = 0;              // REG_DWORD

  static Value sz(std::string s) { Value v; v.type = REG_SZ; v.text = std::move(s); return v; }
  static Value expand_sz(std::string s) { Value v; v.type = REG_EXPAND_SZ; v.text = std::move(s); return v; }
  static Value multi_sz(std::vector<std::string> m) { Value v; v.type = REG_MULTI_SZ; v.multi = std::move(m); return v; }
  static Value dw(uint32_t d) { Value v; v.type = REG_DWORD; v.dword = d; return v; }
};

// The folder that holds the hive files.
std::string registry_dir();

// Writing a value creates its key (and the keys above it). `error` (optional) receives a clear
// text on failure, e.g. for a damaged hive file.
bool set_value(Hive hive, const std::string& key, const std::string& name, const Value& value,
               std::string* error = nullptr);
bool get_value(Hive hive, const std::string& key, const std::string& name, Value& out,
               std::string* error = nullptr);
bool delete_value(Hive hive, const std::string& key, const std::string& name,
                  std::string* error = nullptr);
bool create_key(Hive hive, const std::string& key, std::string* error = nullptr);
bool key_exists(Hive hive, const std::string& key);
// Deletes the key with every key and value below it. False when it did not exist.
bool delete_key(Hive hive, const std::string& key, std::string* error = nullptr);
std::vector<std::string> value_names(Hive hive, const std::string& key);
std::vector<std::string> subkey_names(Hive hive, const std::string& key);

// ExpandEnvironmentStrings: every "%NAME%" becomes the environment variable's value; a reference
// to a variable that is not set stays as written. For REG_EXPAND_SZ texts.
std::string expand_environment_strings(const std::string& text);

}  // namespace platform::reg
