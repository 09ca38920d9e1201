// The service host. `svchost -k <group>` reads the group's services from the Svchost key, loads
// each service's ServiceDll, runs its ServiceMain on a thread of its own and exits 0 once every
// ServiceMain has returned. SIGTERM and SIGINT deliver SERVICE_CONTROL_STOP, SIGUSR1
// SERVICE_CONTROL_INTERROGATE, through the handlers the services registered.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "platform/registry.h"
#include "platform/scm.h"

namespace {

using namespace platform;

using ServiceMainFn = void (*)(uint32_t argc, char** argv);

struct Service {
  std::string name;
  std::string dll;
  ServiceMainFn main = nullptr;
  std::atomic<bool> returned{false};
  bool stop_pending = false;  // watcher thread only
};

int fail(const std::string& text) {
  fprintf(stderr, "svchost: %s\n", text.c_str());
  return 1;
}

// Signals are taken here, never in a handler. A stop that arrives before the service registered
// its handler is kept and delivered once the handler is there.
void watch_signals(const sigset_t& set, std::vector<Service>& services, std::atomic<bool>& done) {
  const timespec tick{0, 20 * 1000 * 1000};
  while (!done.load()) {
    siginfo_t info;
    int sig = sigtimedwait(&set, &info, &tick);
    if (sig == SIGTERM || sig == SIGINT) {
      for (auto& s : services) s.stop_pending = true;
    } else if (sig == SIGUSR1) {
      for (auto& s : services) scm::deliver_control(s.name, scm::SERVICE_CONTROL_INTERROGATE);
    }
    for (auto& s : services) {
      if (!s.stop_pending || s.returned.load()) continue;
      if (scm::deliver_control(s.name, scm::SERVICE_CONTROL_STOP)) s.stop_pending = false;
    }
  }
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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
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
  std::vector<Service> services(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) services[i].name = listed[i];

  for (auto& s : services) {
    const std::string key = std::string(scm::kServicesKey) + "\\" + s.name + "\\Parameters";
    reg::Value dll;
    if (!reg::get_value(reg::HKEY_LOCAL_MACHINE, key, "ServiceDll", dll, &err))
      return fail("service \"" + s.name + "\" has no ServiceDll under HKLM\\" + key + " (" + err + ")");
    if (dll.type != reg::REG_SZ && dll.type != reg::REG_EXPAND_SZ)
      return fail("ServiceDll of service \"" + s.name + "\" is not a text");
    s.dll = reg::expand_environment_strings(dll.text);
    void* lib = load_library(s.dll, &err);
    if (!lib) return fail("cannot load \"" + s.dll + "\" for service \"" + s.name + "\": " + err);
    s.main = reinterpret_cast<ServiceMainFn>(get_proc(lib, "ServiceMain"));
    if (!s.main) return fail("\"" + s.dll + "\" has no ServiceMain");
  }

  std::atomic<bool> done{false};
  std::thread watcher(watch_signals, std::cref(set), std::ref(services), std::ref(done));

  std::vector<std::thread> mains;
  for (auto& s : services) {
    mains.emplace_back([&s] {
      std::vector<char> name(s.name.begin(), s.name.end());
      name.push_back('\0');
      char* args[] = {name.data(), nullptr};
      s.main(1, args);
      s.returned.store(true);
    });
  }
  for (auto& t : mains) t.join();
  done.store(true);
  watcher.join();

  for (auto& s : services) scm::record_host_exit(s.name, 0);
  return 0;
}
