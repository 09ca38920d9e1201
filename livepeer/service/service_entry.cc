/*
 * Entry points of the service library. ServiceMain starts a worker thread through service_start.
 * That thread builds a C_service_frame and steps it until the run flag clears. ServiceMain then
 * registers the control handler, reports status to the service manager, and sleeps on a condition
 * variable until the stop control arrives. After that it stops and joins the worker. The shared
 * control state is created once on first use and freed when the library unloads. ServiceInstall
 * registers the library as a shared-host service that restarts on failure, and ServiceStart opens
 * the firewall ports, installs when needed and starts the service.
 */
#include "service/service_entry.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "service/log_report.h"
#include "service/firewall_helper.h"
#include "service/crash_filter.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/thread.h"
#include "service/service_frame.h"
#include "net/tcp_module.h"

using namespace platform::scm;
namespace reg = platform::reg;

// Made by service_start for one worker thread, and freed only by wait_and_free once that thread
// has finished.
struct service_handle {
  std::atomic<bool> run{false};
  std::atomic<int32_t> thread_count{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> init_result{false};
  // Constructing the handle authorises the process in the firewall; deleting it withdraws the
  // authorisation.
  livepeer::C_log_report log_report{true};
  // Joined by service_stop: a thread still returning through this library when the caller
  // unloads it would crash.
  pthread_t thread{};
};

namespace livepeer {
namespace {

// Command line of the shared host; the host finds this library through the ServiceDll value that
// ServiceInstall writes.
const char* const kImagePath = "%SystemRoot%\\System32\\svchost.exe -k orvo_p2p_bc";

struct service_control_state {
  std::string display_name;
  std::string service_name;
  std::atomic<bool> stop{false};
  // ServiceMain sleeps on this until the stop control comes, instead of waking every millisecond
  // to look at the flag.
  std::mutex stop_mutex;
  std::condition_variable stop_set;
  std::atomic<SERVICE_STATUS_HANDLE> status_handle{0};
  std::atomic<uint32_t> current_state{SERVICE_STOPPED};
};

service_control_state* g_state = nullptr;

service_control_state& control_state() {
  static std::once_flag once;
  // call_once means the first users, ServiceMain and the control handler, create exactly one state
  // between them.
  std::call_once(once, [] { g_state = new service_control_state(); });
  return *g_state;
}

// Stores the state in current_state before reporting, so that controls other than stop can report
// it again. Answers whether SetServiceStatus succeeded.
bool report_status(uint32_t state, uint32_t wait_hint, uint32_t accepted,
                   uint32_t exit_code = NO_ERROR, uint32_t specific = 0) {
  service_control_state& st = control_state();
  SERVICE_STATUS s;
  s.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = exit_code;
  s.dwServiceSpecificExitCode = specific;
  s.dwCheckPoint = 0;
  s.dwWaitHint = wait_hint;
  st.current_state = state;
  return SetServiceStatus(st.status_handle, &s);
}

void* service_thread(void* arg) {
  service_handle* h = static_cast<service_handle*>(arg);
  // Counted before ready is set, so once service_start sees ready, the count already includes this
  // thread.
  ++h->thread_count;
  C_service_frame* frame = new (std::nothrow) C_service_frame();
  bool ok = frame && frame->init();
  // The result is stored before ready, so a caller that sees ready also sees the result.
  h->init_result = ok;
  if (!ok) {
    delete frame;
    frame = nullptr;
  }
  h->ready = true;
  {
    pass_wait wait;
    // A frame that failed init is null, and the loop only idles until run clears.
    while (h->run) {
      wait.begin_pass();
      // A pass that did work is followed at once by the next one.
      if (!(frame && frame->step())) wait.idle();
    }
  }
  delete frame;
  --h->thread_count;
  return nullptr;
}

void wait_and_free(service_handle* h) {
  while (h->thread_count != 0) platform::Sleep(1);
  pthread_join(h->thread, nullptr);
  delete h;  // destroys the log report, which removes the firewall authorisation
}

// Stops and deletes the installed service; true when it was deleted.
bool uninstall_service() {
  // This first connection only checks that the service exists.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  SC_HANDLE probe = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
  CloseServiceHandle(manager);
  if (!probe) return false;
  CloseServiceHandle(probe);

  bool deleted = false;
  manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager) {
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_STOP | DELETE);
    if (service) {
      SERVICE_STATUS status;
      // The stop's result is not checked; deletion is requested whether or not the service has
      // stopped.
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      deleted = DeleteService(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }
  return deleted;
}

void change_config(uint32_t level, const void* info) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // The database stays locked around the change. Any failure is printed with GetLastError and
  // otherwise ignored.
  SC_LOCK lock = manager ? LockServiceDatabase(manager) : 0;
  SC_HANDLE service = manager ? OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS) : 0;
  if (!service || !ChangeServiceConfig2A(service, level, info))
    platform::out_printf("\nerr_code = %d\n", int(GetLastError()));
  if (service) CloseServiceHandle(service);
  if (lock) UnlockServiceDatabase(lock);
  if (manager) CloseServiceHandle(manager);
}

bool service_installed() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return service != 0;
}

// Runs when the library is unloaded: puts back the previous crash filter and frees the control
// state.
__attribute__((destructor)) void on_unload() {
  restore_crash_filter();
  delete g_state;
  g_state = nullptr;
}

}  // namespace

void service_control_handler(uint32_t control) {
  service_control_state& st = control_state();
  if (control == SERVICE_CONTROL_STOP) {
    report_status(SERVICE_STOP_PENDING, 500, SERVICE_ACCEPT_STOP);
    {
      // The flag is set under the mutex, so ServiceMain cannot test it and then miss the notify.
      std::lock_guard<std::mutex> lock(st.stop_mutex);
      st.stop = true;
    }
    st.stop_set.notify_all();
    return;
  }
  // Any other control reports the last state again; stop is refused while the service is starting.
  uint32_t current = st.current_state;
  report_status(current, 0, current == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP);
}

uint32_t service_current_state() { return control_state().current_state; }

}  // namespace livepeer

using namespace livepeer;

service_handle* service_start() {
  service_handle* h = new (std::nothrow) service_handle();
  if (!h) return nullptr;
  // run is set before the thread exists, so its loop does not end at once.
  h->run = true;
  if (!platform::start_thread(&h->thread, kServiceThreadStack, service_thread, h, false)) {
    // Nothing would ever set the ready flag: give up now, ServiceMain tries again.
    delete h;
    return nullptr;
  }
  while (!h->ready) platform::Sleep(1);
  if (h->init_result) return h;
  // After a failed init the thread is told to end, then it is joined and freed.
  h->run = false;
  wait_and_free(h);
  return nullptr;
}

void service_stop(service_handle* h) {
  if (!h) return;
  h->run = false;
  wait_and_free(h);
}

void ServiceMain(uint32_t, char**) {
  service_handle* h = nullptr;
  // Up to three attempts, each with a fresh handle and thread.
  for (int attempt = 0; attempt < 3 && !h; ++attempt) h = service_start();

  service_control_state& st = control_state();
  try {
    st.service_name = kServiceName;
    st.display_name = kDisplayName;
    st.status_handle = 0;
    st.stop = false;
    // The handler is registered even after a failed start, so the failure can still be reported.
    st.status_handle = RegisterServiceCtrlHandlerA(kServiceName, service_control_handler);
    if (st.status_handle == 0) {
      // Nothing could ever deliver the stop control: do not wait for it.
      if (h) service_stop(h);
      return;
    }
    if (!h) {
      // Reporting RUNNING here would hide the failure from the manager's restart actions.
      report_status(SERVICE_START_PENDING, 500, 0);
      // A stop with the service-specific exit code 1 marks the failed start.
      report_status(SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1);
      st.status_handle = 0;
      return;
    }
    // RUNNING is reported only when the START_PENDING report succeeded.
    if (report_status(SERVICE_START_PENDING, 500, 0)) report_status(SERVICE_RUNNING, 0, SERVICE_ACCEPT_STOP);
    {
      std::unique_lock<std::mutex> lock(st.stop_mutex);
      // The predicate covers a stop that came before the wait began, and spurious wakeups.
      st.stop_set.wait(lock, [&st] { return st.stop.load(); });
    }
    if (st.status_handle != 0) {
      report_status(SERVICE_STOPPED, 0, SERVICE_ACCEPT_STOP);
      st.status_handle = 0;
    }
  } catch (...) {
  }
  // Reached after a normal stop or after any exception; service_stop does nothing with a null h.
  service_stop(h);
}

bool ServiceInstall() {
  std::string library;
  // The path of the library that holds ServiceMain; it is written as ServiceDll below.
  if (!platform::module_path_of(reinterpret_cast<const void*>(&ServiceMain), library)) return false;

  // Writes the group value under kSvchostKey as a multi-string that holds only the service name.
  reg::set_value(reg::HKEY_LOCAL_MACHINE, kSvchostKey, kServiceName, reg::Value::multi_sz({kServiceName}));

  // An existing installation is removed first, so CreateServiceA does not meet an existing name.
  if (service_installed()) uninstall_service();
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = CreateServiceA(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     kImagePath, nullptr, nullptr, "", nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    return false;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  // Three restarts with no delay and a reset period of 0. They are applied through change_config,
  // whose failures do not fail the install.
  SC_ACTION actions[3];
  for (SC_ACTION& a : actions) {
    a.Type = SC_ACTION_RESTART;
    a.Delay = 0;
  }
  SERVICE_FAILURE_ACTIONSA failure;
  failure.dwResetPeriod = 0;
  failure.lpRebootMsg = nullptr;
  failure.lpCommand = nullptr;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  change_config(SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  SERVICE_DESCRIPTIONA description;
  description.lpDescription = kDisplayName;
  change_config(SERVICE_CONFIG_DESCRIPTION, &description);

  std::string params = std::string(kServicesKey) + "\\" + kServiceName + "\\Parameters\\";
  reg::set_value(reg::HKEY_LOCAL_MACHINE, params, "ServiceDll", reg::Value::expand_sz(library));
  return true;
}

bool ServiceUnInstall() { return uninstall_service(); }

bool ServiceStart() {
  // Opens the ports before anything else, with no log sink; their results are ignored.
  auto firewall = std::make_unique<firewall_helper>(nullptr);
  for (uint16_t port : kFirewallPorts) firewall->open_port(port);

  // Installs only when the service is not yet installed, and gives up if installing fails.
  if (!service_installed() && !ServiceInstall()) return false;

  bool started = false;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager) {
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_START);
    if (service) {
      started = StartServiceA(service, 0, nullptr);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }
  return started;
}
