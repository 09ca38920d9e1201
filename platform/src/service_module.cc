// The service-module stand-in (service_module.h).
#include "platform/service_module.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace platform {
namespace {

using namespace scm;

// The most recently constructed module. The static entry points below reach the object through it,
// so only one module works at a time.
ServiceModule* g_module = nullptr;

constexpr int SW_HIDE = 0;

bool blank_or_end(char c) { return c == '\0' || c == ' ' || c == '\t'; }

// The word at `p` equals `word` without regard to case, up to a blank or the end of both.
bool word_is(const char* p, const char* word) {
  while (!blank_or_end(*p) && *word) {
    char a = *p, b = *word;
    if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = char(b - 'a' + 'A');
    if (a != b) return false;
    ++p, ++word;
  }
  // Both words must end together, so "-RegServerX" does not match "RegServer", while "/regserver"
  // does.
  return blank_or_end(*p) && *word == '\0';
}

// Each word that follows a "-" or "/", in order.
template <class F>
bool any_switch(const std::string& line, F&& match) {
  // Every "-" or "/" in the joined line starts a candidate, not only those at the start of an
  // argument.
  for (size_t i = 0; i < line.size(); ++i)
    if ((line[i] == '-' || line[i] == '/') && match(line.c_str() + i + 1)) return true;
  return false;
}

std::string appid_key(const std::string& sub) { return "AppID\\" + sub; }

}  // namespace

ServiceModule::ServiceModule(std::string service_name, std::string app_id, std::string exe_key)
    : name_(std::move(service_name)), app_id_(std::move(app_id)), exe_key_(std::move(exe_key)) {
  // Non-blocking, so RunMessageLoop can drain it. A failure leaves -1, which poll ignores.
  quit_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  // Only a module still registered here clears the pointer in its destructor.
  g_module = this;
}

ServiceModule::~ServiceModule() {
  if (g_module == this) g_module = nullptr;
  if (quit_fd_ >= 0) close(quit_fd_);
}

ServiceModule::Switch ServiceModule::ParseSwitches(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    // Arguments are joined with single spaces, and a null argument counts as empty.
    line += argv[i] ? argv[i] : "";
  }
  Switch found = Switch::None;
  // A pass for the registration switches runs first across the whole line, so "-Service
  // -RegServer" gives RegServer; "Service" counts only when neither registration switch appears.
  if (any_switch(line, [&](const char* w) {
        if (word_is(w, "UnregServer")) found = Switch::UnregServer;
        else if (word_is(w, "RegServer")) found = Switch::RegServer;
        return found != Switch::None;
      }))
    return found;
  if (any_switch(line, [](const char* w) { return word_is(w, "Service"); })) return Switch::Service;
  return Switch::None;
}

int ServiceModule::WinMain(int argc, char** argv) {
  const sigset_t controls = control_signals();
  // Blocked before any thread exists, so every later thread inherits the mask. The signals then
  // reach only the service watcher's sigwaitinfo or the plain loop's signalfd.
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  switch (ParseSwitches(argc, argv)) {
    case Switch::UnregServer: return UnregisterAppId();
    case Switch::RegServer: return RegisterAppId(false);
    // Service mode registers the AppID with LocalService and installs the service; Start later
    // reads that value.
    case Switch::Service: return RegisterAppId(true);
    case Switch::None: break;
  }
  return Start(SW_HIDE);
}

HRESULT ServiceModule::UpdateRegistryAppId(bool add) {
  using namespace reg;
  // Removing ignores errors and always reports success.
  if (!add) {
    delete_key(HKEY_CLASSES_ROOT, appid_key(app_id_));
    delete_key(HKEY_CLASSES_ROOT, appid_key(exe_key_));
    return S_OK;
  }
  // The AppID key's default value holds the service name, and the executable's key points back to
  // the AppID.
  bool ok = set_value(HKEY_CLASSES_ROOT, appid_key(app_id_), "", Value::sz(name_)) &&
            set_value(HKEY_CLASSES_ROOT, appid_key(exe_key_), "AppID", Value::sz(app_id_));
  return ok ? S_OK : E_FAIL;
}

HRESULT ServiceModule::RegisterAppId(bool service) {
  // Any installed service is removed first, even when registering as a plain process.
  if (!Uninstall()) return E_FAIL;
  HRESULT hr = UpdateRegistryAppId(true);
  if (FAILED(hr)) return hr;
  // Cleared in both modes, so registering without "Service" turns a former service back into a
  // plain process.
  reg::delete_value(reg::HKEY_CLASSES_ROOT, appid_key(app_id_), "LocalService");
  if (!service) return S_OK;
  if (!reg::set_value(reg::HKEY_CLASSES_ROOT, appid_key(app_id_), "LocalService", reg::Value::sz(name_)))
    return E_FAIL;
  return Install() ? S_OK : E_FAIL;
}

HRESULT ServiceModule::UnregisterAppId() {
  if (!Uninstall()) return E_FAIL;
  return UpdateRegistryAppId(false);
}

bool ServiceModule::IsInstalled() {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return false;
  SC_HANDLE s = OpenServiceA(m, name_.c_str(), SERVICE_QUERY_CONFIG);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
  // Only whether the open succeeded matters; s is compared after its handle is closed.
  return s != 0;
}

bool ServiceModule::Install() {
  if (IsInstalled()) return true;
  // Quoted: the program's folder may hold a blank.
  const std::string image = "\"" + program_file_path() + "\"";
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!m) {
    LogEvent("Couldn't open service manager");
    return false;
  }
  // Installed to start on demand; only StartServiceA launches it.
  SC_HANDLE s = CreateServiceA(m, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!s) {
    CloseServiceHandle(m);
    LogEvent("Couldn't create service");
    return false;
  }
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  return true;
}

bool ServiceModule::Uninstall() {
  if (!IsInstalled()) return true;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!m) {
    LogEvent("Couldn't open service manager");
    return false;
  }
  SC_HANDLE s = OpenServiceA(m, name_.c_str(), SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS);
  if (!s) {
    CloseServiceHandle(m);
    LogEvent("Couldn't open service");
    return false;
  }
  SERVICE_STATUS st;
  // ControlService fails when no host is running, and then the wait is skipped.
  if (ControlService(s, SERVICE_CONTROL_STOP, &st)) {
    // The record goes only once the running service has stopped.
    for (int i = 0; i < 500; ++i) {
      if (QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED) break;
      system_clock().sleep_ms(20);
    }
  }
  bool deleted = DeleteService(s);
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  if (!deleted) LogEvent("Service could not be deleted");
  return deleted;
}

int ServiceModule::Start(int show) {
  // A plain process unless the AppID names a local service (also when there is no AppID).
  reg::Value v;
  // service_ chooses the mode for the rest of the run; PreMessageLoop and RunMessageLoop both read
  // it.
  service_ = reg::get_value(reg::HKEY_CLASSES_ROOT, appid_key(app_id_), "LocalService", v) &&
             (v.type == reg::REG_SZ || v.type == reg::REG_EXPAND_SZ);
  if (service_) {
    SERVICE_TABLE_ENTRYA table[] = {{name_.c_str(), &ServiceModule::ServiceMainEntry}, {}};
    // The dispatcher blocks until ServiceMain returns and leaves its exit code in status_.
    if (!StartServiceCtrlDispatcherA(table)) {
      const uint32_t error = GetLastError();
      debug_printf("%s: StartServiceCtrlDispatcher failed, error %u\r\n", name_.c_str(), error);
      std::lock_guard<std::mutex> lock(status_mutex_);
      status_.dwWin32ExitCode = error;
    }
    std::lock_guard<std::mutex> lock(status_mutex_);
    return int(status_.dwWin32ExitCode);
  }
  HRESULT hr = Run(show);
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_.dwWin32ExitCode = uint32_t(hr);
  return hr;
}

HRESULT ServiceModule::Run(int show) {
  HRESULT hr = PreMessageLoop(show);
  // The loop runs only when PreMessageLoop returns exactly S_OK; another success code skips it but
  // still reaches PostMessageLoop.
  if (hr == S_OK) RunMessageLoop();
  if (SUCCEEDED(hr)) hr = PostMessageLoop();
  return hr;
}

HRESULT ServiceModule::PreMessageLoop(int /*show*/) {
  if (service_) {
    LogEvent("Service started");
    SetServiceStatus(SERVICE_RUNNING);
  }
  // No class objects to register: the base step's S_FALSE.
  return S_FALSE;
}

HRESULT ServiceModule::PostMessageLoop() { return S_OK; }

void ServiceModule::RunMessageLoop() {
  int sig_fd = -1;
  if (!service_) {
    // In service mode the host's watcher takes these signals, so only a plain process reads them
    // here. They are already blocked by WinMain, which lets the signalfd receive them.
    const sigset_t stops = [] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGTERM);
      sigaddset(&s, SIGINT);
      return s;
    }();
    sig_fd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  for (;;) {
    pollfd fds[2] = {{quit_fd_, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int n = poll(fds, sig_fd >= 0 ? 2 : 1, -1);
    // An interrupted poll retries; any other poll error ends the loop.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents) break;
    if (sig_fd >= 0 && fds[1].revents) {
      signalfd_siginfo info;
      if (read(sig_fd, &info, sizeof info) == ssize_t(sizeof info)) break;
    }
  }
  if (sig_fd >= 0) close(sig_fd);
  uint64_t count;
  // Draining the counter means a quit posted during this loop does not end a later one at once.
  // The non-blocking read stops when the counter is empty.
  while (read(quit_fd_, &count, sizeof count) > 0) {
  }
}

void ServiceModule::PostQuit() {
  uint64_t one = 1;
  ssize_t r = write(quit_fd_, &one, sizeof one);
  (void)r;  // a counter already set stays set
}

void ServiceModule::SetServiceStatus(uint32_t state) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_.dwCurrentState = state;
  // Until ServiceMain stores the status handle it is 0, which is never issued, so the report fails
  // as an invalid handle.
  scm::SetServiceStatus(status_handle_, &status_);
}

void ServiceModule::LogEvent(const char* text) { debug_printf("%s: %s\r\n", name_.c_str(), text); }

// Static trampolines for the C-style callbacks, forwarding to g_module.
void ServiceModule::ServiceMainEntry(uint32_t, char**) {
  if (g_module) g_module->ServiceMain();
}

void ServiceModule::HandlerEntry(uint32_t control) {
  if (g_module) g_module->Handler(control);
}

void ServiceModule::ServiceMain() {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_.dwCurrentState = SERVICE_START_PENDING;
  }
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerA(name_.c_str(), &ServiceModule::HandlerEntry);
  // Without a handler the service returns without ever reporting a status.
  if (!h) {
    LogEvent("Handler not installed");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_handle_ = h;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_.dwWin32ExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
  }
  // Run returns once OnStop posts the quit. Its result becomes the exit code reported with the
  // final stopped state.
  const HRESULT hr = Run(SW_HIDE);
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_.dwWin32ExitCode = uint32_t(hr);
  }
  SetServiceStatus(SERVICE_STOPPED);
  LogEvent("Service stopped");
}

void ServiceModule::Handler(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: OnStop(); break;
    // Nothing new is reported, so ControlService waits its second and answers with current_status.
    case SERVICE_CONTROL_INTERROGATE: break;
    default: LogEvent("Bad service request"); break;
  }
}

void ServiceModule::OnStop() {
  // Stop pending is reported first, so the host's reply to the stop names that state before the
  // loop ends and ServiceMain reports stopped.
  SetServiceStatus(SERVICE_STOP_PENDING);
  PostQuit();
}

}  // namespace platform
