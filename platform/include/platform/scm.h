#pragma once
// The service control manager stand-in. Services are kept where Windows keeps them, in the
// registry stand-in under HKLM "SYSTEM\CurrentControlSet\Services\<name>" (values "Type",
// "Start", "ErrorControl", "ImagePath", "DisplayName", "ObjectName", "Description",
// "FailureActions"). A started service runs in our service host program (tools/svchost), spawned
// from the image path with posix_spawn. Every status a service reports is appended to its status
// log, so tests and tools can follow the states. Names, arguments, results and constant values are
// those of the Windows calls the services make.
//
// Beside the hives, in <registry dir>/services/ (file names use the service name in lower case):
//   <name>.status  the status log, one line per SetServiceStatus, appended:
//                  "pid=<host pid> type=<t> state=<s> accepted=<a> exit=<win32 exit code>
//                   specific=<service-specific code> checkpoint=<c> wait=<wait hint>" (one line,
//                  decimal numbers). It outlives DeleteService; tell runs apart by the pid.
//   <name>.host    the host that StartServiceA spawned: "pid=<pid> start=<start time in clock ticks,
//                  field 22 of /proc/<pid>/stat>", with " exit=<code>" added once it ended
//                  (exit status, or 128 + signal number).
//   <name>.out     the host's standard output and error (a service has no console).
// A program that StartServiceA spawns finds the service's name in its environment
// (kServiceStartEnv): that is how StartServiceCtrlDispatcherA knows the store started it.
//   database.lock  LockServiceDatabase's flock.
// Failure actions are kept as the REG_SZ "FailureActions" = "reset=<seconds> actions=<type>/<delay
// ms>,..." (e.g. "reset=0 actions=1/0,1/0,1/0"), the reboot message as "RebootMessage" and the
// command as "FailureCommand"; the account as "ObjectName" ("LocalSystem" when none is given).
// The stand-in does not refuse a control that the service's last status does not accept: the
// service's own handler decides.
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::scm {

// Handles are never-reused ids; 0 is "no handle".
using SC_HANDLE = uint64_t;
using SC_LOCK = uint64_t;
using SERVICE_STATUS_HANDLE = uint64_t;

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kSvchostKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Svchost";
constexpr char kServiceStartEnv[] = "ORVO_SERVICE_START";

// Access rights.
constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr uint32_t SERVICE_START = 0x0010;
constexpr uint32_t SERVICE_STOP = 0x0020;
constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
constexpr uint32_t DELETE = 0x00010000;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFFu;

// States, controls, accepted controls.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;

// ChangeServiceConfig2 levels and failure actions.
constexpr uint32_t SERVICE_CONFIG_DESCRIPTION = 1;
constexpr uint32_t SERVICE_CONFIG_FAILURE_ACTIONS = 2;
constexpr uint32_t SC_ACTION_NONE = 0;
constexpr uint32_t SC_ACTION_RESTART = 1;

// Error codes (GetLastError).
constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_INVALID_LEVEL = 124;
constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr uint32_t ERROR_INVALID_SERVICE_LOCK = 1071;
constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;

struct SERVICE_STATUS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

struct SC_ACTION {
  uint32_t Type = SC_ACTION_NONE;
  uint32_t Delay = 0;
};

struct SERVICE_FAILURE_ACTIONSA {
  uint32_t dwResetPeriod = 0;
  const char* lpRebootMsg = nullptr;
  const char* lpCommand = nullptr;
  uint32_t cActions = 0;
  const SC_ACTION* lpsaActions = nullptr;
};

struct SERVICE_DESCRIPTIONA {
  const char* lpDescription = nullptr;
};

using LPHANDLER_FUNCTION = void (*)(uint32_t control);
using LPSERVICE_MAIN_FUNCTIONA = void (*)(uint32_t argc, char** argv);

// A dispatcher table ends with an entry whose name is null.
struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName = nullptr;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc = nullptr;
};

// The calling thread's last error, as the calls below set it.
uint32_t GetLastError();
void SetLastError(uint32_t code);

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, uint32_t access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, uint32_t access);
// Fails with ERROR_SERVICE_EXISTS when the name is taken.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name,
                         uint32_t access, uint32_t service_type, uint32_t start_type,
                         uint32_t error_control, const char* image_path, const char* group,
                         uint32_t* tag_id, const char* dependencies, const char* account,
                         const char* password);
bool DeleteService(SC_HANDLE service);
bool CloseServiceHandle(SC_HANDLE handle);
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
bool UnlockServiceDatabase(SC_LOCK lock);
// Sets the type, start type, error control, image path and display name; SERVICE_NO_CHANGE or a
// null text keeps a field. The store keeps no load-order group, tag, dependencies, account or
// password here: those arguments are not used.
bool ChangeServiceConfigA(SC_HANDLE service, uint32_t service_type, uint32_t start_type,
                          uint32_t error_control, const char* image_path, const char* group,
                          uint32_t* tag_id, const char* dependencies, const char* account,
                          const char* password, const char* display_name);
bool ChangeServiceConfig2A(SC_HANDLE service, uint32_t level, const void* info);
// Spawns the host program named by the image path ("...\svchost.exe -k g" -> <program
// folder>/svchost -k g; a first word in double quotes may hold blanks), with the caller's
// environment plus kServiceStartEnv=<name>, the control signals blocked.
// ERROR_SERVICE_ALREADY_RUNNING while the recorded host still runs.
bool StartServiceA(SC_HANDLE service, uint32_t argc, const char** argv);
// SERVICE_CONTROL_STOP reaches the host as SIGTERM, SERVICE_CONTROL_INTERROGATE as SIGUSR1,
// through a pidfd after the recorded start time was checked. `status` gets the last reported one.
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// Service side, in the host process. Registration fails (ERROR_SERVICE_DOES_NOT_EXIST) for a
// service that is not installed.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// Runs the table's entry for the service the store started this process for (kServiceStartEnv) as
// run_service_table does, and returns once it has returned. Fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in a process that StartServiceA did not start, and with
// ERROR_SERVICE_NOT_IN_EXE when the table lacks that service. The caller blocks
// control_signals() in every thread first.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// Host side: hands a control to the handler registered for `name` (every handler when empty).
// The service host calls this from its signal-watching thread. False when no handler took it
// (none registered yet).
bool deliver_control(const std::string& name, uint32_t control);

// The signals that carry the controls: SIGTERM and SIGINT stop, SIGUSR1 interrogates. A host
// blocks them in every thread before it starts any, so that only its watch takes them.
sigset_t control_signals();

// Host side: runs each entry's ServiceMain (argv = its name) on a thread of its own while one
// thread takes the control signals and hands them to the handlers the services registered (a stop
// that comes before a service registered its handler waits for it); once every ServiceMain has
// returned, notes the host's exit (code 0) for each service and returns. Used by the service host
// and by the dispatcher.
void run_service_table(const SERVICE_TABLE_ENTRYA* table);

// One entry of a service's status log.
struct StatusRecord {
  SERVICE_STATUS status;
  int64_t pid = 0;
};
std::vector<StatusRecord> read_status_log(const std::string& name);

// The host that StartServiceA last spawned for a service.
struct HostRecord {
  int64_t pid = 0;
  uint64_t start_time = 0;  // field 22 of /proc/<pid>/stat
  bool running = false;     // that very process is alive now (not a zombie)
  bool exited = false;
  int exit_code = 0;        // exit status, or 128 + signal number
};
bool read_host_record(const std::string& name, HostRecord& out);

// The service host notes its own exit code, for a host whose spawner is gone. Only when the
// record names the calling process.
void record_host_exit(const std::string& name, int exit_code);

}  // namespace platform::scm
