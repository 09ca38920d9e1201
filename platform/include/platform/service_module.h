#pragma once
// The service-module stand-in: what a program built on ATL's service module gets from it. The
// same program registers itself (switches "RegServer", "UnregServer", "Service" after "-" or "/"),
// runs as a service of the service store when the store starts it, or else as a plain process.
//
//   RegServer    writes the AppID keys (without "LocalService") and removes the service
//   Service      writes the AppID keys with "LocalService" = the service name and installs the
//                service (own process, demand start, normal error control, the quoted program
//                path, no account)
//   UnregServer  removes the service (stopping it first) and the two AppID subkeys
//   (none)       Start: the dispatcher when "LocalService" is set, else a plain process
//
// The AppID keys, under HKCR: "AppID\<app id>" (default value = the service name, and
// "LocalService") and "AppID\<exe key>" (value "AppID" = the app id). "AppID" itself stays.
//
// Run: the step before the message loop, the loop (a wait for the quit event; a plain process also
// takes SIGTERM and SIGINT there), the step after it. A program overrides the three steps it needs.
// As a service the status goes START_PENDING, RUNNING (from the base step before the loop), and on
// the stop control STOP_PENDING, then STOPPED once Run has returned. Only stop is accepted.
//
// One module per process. WinMain blocks the control signals before any thread starts, so that
// only the dispatcher (or the plain process's loop) takes them.
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/scm.h"

namespace platform {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t error) {
  return error == 0 ? S_OK : HRESULT((error & 0xFFFFu) | 0x80070000u);
}
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

class ServiceModule {
 public:
  enum class Switch { None, RegServer, UnregServer, Service };

  // `exe_key` is the program's AppID subkey, e.g. "Name.EXE".
  ServiceModule(std::string service_name, std::string app_id, std::string exe_key);
  virtual ~ServiceModule();
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  // argv[1..] joined by blanks; a switch is the word after a "-" or "/" anywhere in it, in any
  // case. "UnregServer" and "RegServer" are sought before "Service".
  static Switch ParseSwitches(int argc, const char* const* argv);

  // The program's entry: carries out a registration switch and answers its HRESULT, or starts
  // the module and answers the exit code of the service or the plain process (0 on success).
  int WinMain(int argc, char** argv);

  // The registration step; a program may extend it.
  virtual HRESULT RegisterAppId(bool service);
  HRESULT UnregisterAppId();
  HRESULT UpdateRegistryAppId(bool add);
  bool IsInstalled();
  bool Install();
  // Stops a running service (waiting up to 10 s for it to stop) and deletes it.
  bool Uninstall();
  int Start(int show);

  HRESULT Run(int show);
  virtual HRESULT PreMessageLoop(int show);
  virtual HRESULT PostMessageLoop();
  virtual void RunMessageLoop();
  // Ends the message loop (from any thread).
  void PostQuit();

  void SetServiceStatus(uint32_t state);
  void LogEvent(const char* text);

  const std::string& service_name() const { return name_; }
  const std::string& app_id() const { return app_id_; }
  bool is_service() const { return service_; }

 private:
  static void ServiceMainEntry(uint32_t argc, char** argv);
  static void HandlerEntry(uint32_t control);
  void ServiceMain();
  void Handler(uint32_t control);
  void OnStop();

  const std::string name_;
  const std::string app_id_;
  const std::string exe_key_;
  bool service_ = false;
  int quit_fd_ = -1;  // eventfd: the quit event
  std::mutex status_mutex_;
  scm::SERVICE_STATUS status_;
  scm::SERVICE_STATUS_HANDLE status_handle_ = 0;
};

}  // namespace platform
