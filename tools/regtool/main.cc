// regtool get    <hive> <key> <name>        prints "<type> <value>" (multi_sz: one entry a line after the type)
// regtool set    <hive> <key> <name> <sz|expand_sz|dword|multi_sz> <value>...
// regtool exists <hive> <key>                exit 0 when the key exists, 1 otherwise
// regtool delete <hive> <key>
// <hive>: HKLM, HKCU, HKCR or HKU. Exit 1 for an absent value, 2 for a usage or store error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"

namespace reg = platform::reg;

namespace {

bool hive_of(const char* text, reg::Hive& hive) {
  struct { const char* name; reg::Hive hive; } table[] = {
      {"HKLM", reg::HKEY_LOCAL_MACHINE}, {"HKCU", reg::HKEY_CURRENT_USER},
      {"HKCR", reg::HKEY_CLASSES_ROOT}, {"HKU", reg::HKEY_USERS}};
  for (auto& e : table)
    if (strcmp(text, e.name) == 0) {
      hive = e.hive;
      return true;
    }
  return false;
}

int usage() {
  fprintf(stderr, "usage: regtool get|set|exists|delete <hive> <key> [<name> [<type> <value>...]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  reg::Hive hive;
  if (argc < 4 || !hive_of(argv[2], hive)) return usage();
  std::string cmd = argv[1], key = argv[3], error;
  if (cmd == "exists") return reg::key_exists(hive, key) ? 0 : 1;
  if (cmd == "delete") return reg::delete_key(hive, key, &error) ? 0 : 1;
  if (argc < 5) return usage();
  std::string name = argv[4];
  if (cmd == "get") {
    reg::Value v;
    if (!reg::get_value(hive, key, name, v, &error)) {
      if (!error.empty()) fprintf(stderr, "regtool: %s\n", error.c_str());
      return 1;
    }
    switch (v.type) {
      case reg::REG_SZ: printf("sz %s\n", v.text.c_str()); break;
      case reg::REG_EXPAND_SZ: printf("expand_sz %s\n", v.text.c_str()); break;
      case reg::REG_DWORD: printf("dword %u\n", v.dword); break;
      case reg::REG_MULTI_SZ:
        printf("multi_sz %zu\n", v.multi.size());
        for (const std::string& e : v.multi) printf("%s\n", e.c_str());
        break;
    }
    return 0;
  }
  if (cmd == "set" && argc >= 7) {
    std::string type = argv[5];
    reg::Value v;
    if (type == "sz") v = reg::Value::sz(argv[6]);
    else if (type == "expand_sz") v = reg::Value::expand_sz(argv[6]);
    else if (type == "dword") v = reg::Value::dw(uint32_t(strtoul(argv[6], nullptr, 10)));
    else if (type == "multi_sz") v = reg::Value::multi_sz({argv + 6, argv + argc});
    else return usage();
    if (!reg::set_value(hive, key, name, v, &error)) {
      fprintf(stderr, "regtool: %s\n", error.c_str());
      return 2;
    }
    return 0;
  }
  return usage();
}
