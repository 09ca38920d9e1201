// A small service library for the service host tests. It installs itself under the service host
// as group and service "orvo_fake_svc", and its ServiceMain reports START_PENDING and RUNNING,
// waits for the stop control (STOP_PENDING) and reports STOPPED. With ORVO_FAKE_SERVICE_DELAY_MS
// set, ServiceMain waits that long before it registers its handler.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/library.h"
#include "platform/registry.h"
#include "platform/scm.h"

// extern "C" and default visibility keep the names unmangled and exported, so get_proc can find
// ServiceMain by name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace platform;
using namespace platform::scm;

namespace {

// One name serves as the service name, the svchost group and the group's single member.
const char kName[] = "orvo_fake_svc";

// These atomics are shared between ServiceMain's thread and handler, which the control dispatcher
// calls.
std::atomic<bool> g_stop{false};
std::atomic<uint32_t> g_state{SERVICE_STOPPED};
std::atomic<SERVICE_STATUS_HANDLE> g_status{0};

void sleep_ms(long ms) {
  // The delay is split into seconds and nanoseconds; for example, 1500 ms becomes {1, 500000000}.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// g_state is set before the report, so a later non-stop control can repeat the last state that was
// reported. The result is whatever SetServiceStatus returns.
bool report(uint32_t state, uint32_t wait_hint, uint32_t accepted) {
  SERVICE_STATUS s;
  s.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWaitHint = wait_hint;
  g_state = state;
  return SetServiceStatus(g_status.load(), &s);
}

// A stop control reports STOP_PENDING and then sets g_stop, which ends ServiceMain's polling loop.
// Any other control repeats the current state, and it accepts stop unless the service is still
// START_PENDING.
void handler(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 500, SERVICE_ACCEPT_STOP);
    g_stop = true;
  } else {
    uint32_t state = g_state.load();
    report(state, 0, state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP);
  }
}

// The stop request's result is ignored, so a service that is already stopped can still be deleted.
// The function returns true only when DeleteService succeeds, and false when the manager or the
// service cannot be opened.
bool uninstall() {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return false;
  bool deleted = false;
  if (SC_HANDLE s = OpenServiceA(m, kName, SERVICE_STOP | DELETE)) {
    SERVICE_STATUS st;
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    deleted = DeleteService(s);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return deleted;
}

// The change is made while the service database is locked, and the lock is released before the
// manager handle is closed.
void change_config(uint32_t level, const void* info) {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_LOCK lock = LockServiceDatabase(m);
  SC_HANDLE s = OpenServiceA(m, kName, SERVICE_ALL_ACCESS);
  ChangeServiceConfig2A(s, level, info);
  CloseServiceHandle(s);
  UnlockServiceDatabase(lock);
  CloseServiceHandle(m);
}

}  // namespace

FAKE_EXPORT void ServiceMain(uint32_t, char**) {
  // The optional delay comes before the handler is registered, so controls sent in that time find
  // no handler.
  if (const char* d = getenv("ORVO_FAKE_SERVICE_DELAY_MS")) sleep_ms(atol(d));
  // g_stop is reset so that a second start in the same process runs again.
  g_stop = false;
  g_status = RegisterServiceCtrlHandlerA(kName, handler);
  if (!g_status.load()) return;
  // RUNNING is reported only if the START_PENDING report succeeded.
  if (report(SERVICE_START_PENDING, 500, 0)) report(SERVICE_RUNNING, 0, SERVICE_ACCEPT_STOP);
  while (!g_stop.load()) sleep_ms(1);
  report(SERVICE_STOPPED, 0, SERVICE_ACCEPT_STOP);
}

FAKE_EXPORT bool ServiceInstall() {
  std::string self;
  // The path of the module that holds ServiceMain, which is this library, later becomes
  // ServiceDll.
  if (!module_path_of(reinterpret_cast<const void*>(&ServiceMain), self)) return false;
  reg::set_value(reg::HKEY_LOCAL_MACHINE, kSvchostKey, kName, reg::Value::multi_sz({kName}));
  if (SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    SC_HANDLE s = OpenServiceA(m, kName, SERVICE_QUERY_CONFIG);
    CloseServiceHandle(m);
    if (s) {
      CloseServiceHandle(s);
      // Any existing service of this name is stopped and deleted first, so that CreateServiceA
      // does not meet a duplicate.
      uninstall();
    }
  }
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT);
  if (!m) return false;
  std::string image = std::string("%SystemRoot%\\System32\\svchost.exe -k ") + kName;
  SC_HANDLE s = CreateServiceA(m, kName, "Fake service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                               nullptr, "", nullptr, nullptr);
  CloseServiceHandle(m);
  if (!s) return false;
  CloseServiceHandle(s);
  // Each of the three failures restarts the service with no delay.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}};
  SERVICE_FAILURE_ACTIONSA fa;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  change_config(SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
  SERVICE_DESCRIPTIONA desc;
  desc.lpDescription = "Fake service";
  change_config(SERVICE_CONFIG_DESCRIPTION, &desc);
  // The Parameters key points ServiceDll at this library, stored as an expandable string.
  reg::set_value(reg::HKEY_LOCAL_MACHINE, std::string(kServicesKey) + "\\" + kName + "\\Parameters\\",
                 "ServiceDll", reg::Value::expand_sz(self));
  return true;
}

FAKE_EXPORT bool ServiceUnInstall() { return uninstall(); }

FAKE_EXPORT bool ServiceStart() {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = m ? OpenServiceA(m, kName, SERVICE_START) : 0;
  if (!s) {
    if (m) CloseServiceHandle(m);
    // When the service cannot be opened it is installed on demand, and ServiceInstall opens its
    // own manager handles.
    if (!ServiceInstall()) return false;
    m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    s = OpenServiceA(m, kName, SERVICE_START);
  }
  bool ok = s && StartServiceA(s, 0, nullptr);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
  return ok;
}
