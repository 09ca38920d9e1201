// The service host. `svchost -k <group>` reads the group's services from the Svchost key, loads
// each service's ServiceDll, runs its ServiceMain on a thread of its own and exits 0 once every
// ServiceMain has returned. SIGTERM and SIGINT deliver SERVICE_CONTROL_STOP, SIGUSR1
// SERVICE_CONTROL_INTERROGATE, through the handlers the services registered.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/registry.h"
#include "platform/scm.h"

namespace {

using namespace platform;

int fail(const std::string& text) {
  fprintf(stderr, "svchost: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "-k") != 0 || argv[2][0] == '\0') {
    fprintf(stderr, "usage: svchost -k <group>\n");
    return 2;
  }
  const std::string group = argv[2];

  // Blocked before any thread exists, so that every thread inherits the mask and only the
  // watcher takes these signals.
  const sigset_t set = scm::control_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  reg::Value names;
  std::string err;
  const std::string group_key = std::string("HKLM\\") + scm::kSvchostKey;
  if (!reg::get_value(reg::HKEY_LOCAL_MACHINE, scm::kSvchostKey, group, names, &err))
    return fail("group \"" + group + "\" is not registered under " + group_key + " (" + err + ")");
  if (names.type != reg::REG_MULTI_SZ)
    return fail("the value \"" + group + "\" under " + group_key + " is not a multi-string");

  std::vector<std::string> listed;
  for (const auto& n : names.multi)
    if (!n.empty()) listed.push_back(n);
  if (listed.empty()) return fail("group \"" + group + "\" names no service");
  std::vector<scm::SERVICE_TABLE_ENTRYA> table(listed.size() + 1);
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string& name = listed[i];
    const std::string key = std::string(scm::kServicesKey) + "\\" + name + "\\Parameters";
    reg::Value dll;
    if (!reg::get_value(reg::HKEY_LOCAL_MACHINE, key, "ServiceDll", dll, &err))
      return fail("service \"" + name + "\" has no ServiceDll under HKLM\\" + key + " (" + err + ")");
    if (dll.type != reg::REG_SZ && dll.type != reg::REG_EXPAND_SZ)
      return fail("ServiceDll of service \"" + name + "\" is not a text");
    const std::string path = reg::expand_environment_strings(dll.text);
    void* lib = load_library(path, &err);
    if (!lib) return fail("cannot load \"" + path + "\" for service \"" + name + "\": " + err);
    auto main = reinterpret_cast<scm::LPSERVICE_MAIN_FUNCTIONA>(get_proc(lib, "ServiceMain"));
    if (!main) return fail("\"" + path + "\" has no ServiceMain");
    table[i].lpServiceName = name.c_str();
    table[i].lpServiceProc = main;
  }
  scm::run_service_table(table.data());
  return 0;
}
