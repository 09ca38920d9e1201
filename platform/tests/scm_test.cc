/*
 * Tests the service control calls, which keep each service as a record under kServicesKey in HKLM
 * through the registry. Handles are numbers checked for their kind and access rights, and failures
 * are reported per thread through SetLastError and GetLastError. Every test gets its own
 * TempRegistry folder. A services subfolder there holds a .status log written by SetServiceStatus
 * and a .host record naming the process that hosts a service.
 */
#include "platform/scm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/registry.h"
#include "scoped_env.h"
#include "temp_registry.h"

namespace {

using namespace platform::scm;
namespace reg = platform::reg;

const char kName[] = "orvo_test_svc";
// The registry key of the test service, which is checked after each call.
const std::string kKey = std::string(kServicesKey) + "\\" + kName;

// Creates an own-process, auto-start service with a fixed display name and an image path holding
// %SystemRoot%. The group, tag, start name and password are null and the dependencies empty. It
// returns 0 on failure, with the reason in GetLastError.
SC_HANDLE create(SC_HANDLE m, const char* name = kName) {
  return CreateServiceA(m, name, "\xE5\xA5\xA5\xE6\xB2\x83\xE7\x9B\xB4\xE6\x92\xAD", SERVICE_ALL_ACCESS,
                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                        "%SystemRoot%\\System32\\svchost.exe -k orvo_test_svc", nullptr, nullptr, "",
                        nullptr, nullptr);
}

// A missing value marks the test failed but does not stop it; the default Value is then returned.
reg::Value value_of(const std::string& name) {
  reg::Value v;
  EXPECT_TRUE(reg::get_value(reg::HKEY_LOCAL_MACHINE, kKey, name, v)) << name;
  return v;
}

TEST(Scm, CreateOpenAndDelete) {
  TempRegistry tr;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, 0u);
  // No service exists yet, so opening by name fails with its own error code.
  EXPECT_EQ(OpenServiceA(m, kName, SERVICE_ALL_ACCESS), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  SC_HANDLE s = create(m);
  ASSERT_NE(s, 0u) << GetLastError();
  EXPECT_EQ(value_of("Type").dword, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(value_of("Start").dword, SERVICE_AUTO_START);
  EXPECT_EQ(value_of("ErrorControl").dword, SERVICE_ERROR_NORMAL);
  reg::Value image = value_of("ImagePath");
  EXPECT_EQ(image.type, reg::REG_EXPAND_SZ);
  EXPECT_EQ(image.text, "%SystemRoot%\\System32\\svchost.exe -k orvo_test_svc");
  EXPECT_EQ(value_of("DisplayName").text, "\xE5\xA5\xA5\xE6\xB2\x83\xE7\x9B\xB4\xE6\x92\xAD");
  // With no account name given, the record names LocalSystem.
  EXPECT_EQ(value_of("ObjectName").text, "LocalSystem");

  // A second create with the same name fails and leaves the first record in place.
  EXPECT_EQ(create(m), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  // The Parameters key beside the record goes with the service.
  ASSERT_TRUE(reg::set_value(reg::HKEY_LOCAL_MACHINE, kKey + "\\Parameters\\", "ServiceDll",
                             reg::Value::expand_sz("/x/liba.so")));
  // The name is matched ignoring case, and each open gives a new handle; DELETE access is enough
  // to delete.
  SC_HANDLE other = OpenServiceA(m, "ORVO_Test_Svc", DELETE);
  ASSERT_NE(other, 0u);
  EXPECT_NE(other, s);
  EXPECT_TRUE(DeleteService(other));
  // The Parameters subkey is removed with the record.
  EXPECT_FALSE(reg::key_exists(reg::HKEY_LOCAL_MACHINE, kKey));
  EXPECT_FALSE(DeleteService(s));
  // The older handle still refers to the deleted service and reports it as marked for delete.
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(OpenServiceA(m, kName, SERVICE_ALL_ACCESS), 0u);

  EXPECT_TRUE(CloseServiceHandle(other));
  // Closing a handle a second time fails.
  EXPECT_FALSE(CloseServiceHandle(other));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseServiceHandle(s));
  // Handles are never reused.
  SC_HANDLE again = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  // Handle numbers only grow, so a closed handle's number cannot come back.
  EXPECT_GT(again, other);
  EXPECT_TRUE(CloseServiceHandle(again));
  EXPECT_TRUE(CloseServiceHandle(m));
}

TEST(Scm, CallsCheckHandlesAndAccess) {
  TempRegistry tr;
  SC_HANDLE full = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE connect = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(create(full), 0u);
  SC_HANDLE query = OpenServiceA(full, kName, SERVICE_QUERY_CONFIG);
  ASSERT_NE(query, 0u);
  SERVICE_DESCRIPTIONA desc;
  desc.lpDescription = "d";
  SERVICE_STATUS st;
  const struct {
    const char* what;
    std::function<bool()> call;
    uint32_t error;
  } cases[] = {
      {"create without SC_MANAGER_CREATE_SERVICE", [&] { return create(connect, "other") != 0; },
       ERROR_ACCESS_DENIED},
      {"lock without SC_MANAGER_LOCK", [&] { return LockServiceDatabase(connect) != 0; }, ERROR_ACCESS_DENIED},
      {"delete without DELETE", [&] { return DeleteService(query); }, ERROR_ACCESS_DENIED},
      {"start without SERVICE_START", [&] { return StartServiceA(query, 0, nullptr); }, ERROR_ACCESS_DENIED},
      {"stop without SERVICE_STOP", [&] { return ControlService(query, SERVICE_CONTROL_STOP, &st); },
       ERROR_ACCESS_DENIED},
      {"config without SERVICE_CHANGE_CONFIG",
       [&] { return ChangeServiceConfig2A(query, SERVICE_CONFIG_DESCRIPTION, &desc); }, ERROR_ACCESS_DENIED},
      {"service handle as manager", [&] { return OpenServiceA(query, kName, SERVICE_ALL_ACCESS) != 0; },
       ERROR_INVALID_HANDLE},
      {"manager handle as service", [&] { return DeleteService(full); }, ERROR_INVALID_HANDLE},
      {"unknown handle", [&] { return QueryServiceStatus(987654321, &st); }, ERROR_INVALID_HANDLE},
      {"name with a separator", [&] { return OpenServiceA(full, "a\\b", SERVICE_ALL_ACCESS) != 0; },
       ERROR_INVALID_NAME},
      {"empty name", [&] { return OpenServiceA(full, "", SERVICE_ALL_ACCESS) != 0; }, ERROR_INVALID_NAME},
      {"remote machine", [&] { return OpenSCManagerA("\\\\other", nullptr, SC_MANAGER_CONNECT) != 0; },
       ERROR_INVALID_PARAMETER},
  };
  // The error is reset before each call, so a code left by an earlier call cannot satisfy the
  // check.
  for (const auto& c : cases) {
    SetLastError(NO_ERROR);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // The refused DeleteService case left the service record in place.
  EXPECT_TRUE(reg::key_exists(reg::HKEY_LOCAL_MACHINE, kKey)) << "a refused delete deleted";
  // Errors are per thread, as GetLastError's are.
  SetLastError(ERROR_ACCESS_DENIED);
  uint32_t other_thread = 1;
  // A new thread starts with NO_ERROR whatever this thread last set.
  std::thread([&] { other_thread = GetLastError(); }).join();
  EXPECT_EQ(other_thread, NO_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Scm, ConfigTwoWritesFailureActionsAndDescription) {
  TempRegistry tr;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = create(m);
  ASSERT_NE(s, 0u);
  // Three restart actions, each with a delay of 0.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}};
  SERVICE_FAILURE_ACTIONSA fa;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  ASSERT_TRUE(ChangeServiceConfig2A(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) << GetLastError();
  // Failure actions are stored as text: "reset=" and then each action as its type number and
  // delay.
  EXPECT_EQ(value_of("FailureActions").text, "reset=0 actions=1/0,1/0,1/0");
  SERVICE_DESCRIPTIONA desc;
  desc.lpDescription = "\xE5\xA5\xA5\xE6\xB2\x83\xE7\x9B\xB4\xE6\x92\xAD";
  ASSERT_TRUE(ChangeServiceConfig2A(s, SERVICE_CONFIG_DESCRIPTION, &desc));
  EXPECT_EQ(value_of("Description").text, desc.lpDescription);

  // No action list leaves the actions; a command and an empty reboot message are kept or removed.
  SERVICE_FAILURE_ACTIONSA keep;
  keep.lpCommand = "run me";
  // Without an action list the stored actions stay, and the command is written.
  ASSERT_TRUE(ChangeServiceConfig2A(s, SERVICE_CONFIG_FAILURE_ACTIONS, &keep));
  EXPECT_EQ(value_of("FailureActions").text, "reset=0 actions=1/0,1/0,1/0");
  EXPECT_EQ(value_of("FailureCommand").text, "run me");
  SERVICE_FAILURE_ACTIONSA clear;
  clear.lpsaActions = actions;
  clear.cActions = 0;
  clear.lpCommand = "";
  // An action count of 0 removes FailureActions, and an empty command removes FailureCommand.
  ASSERT_TRUE(ChangeServiceConfig2A(s, SERVICE_CONFIG_FAILURE_ACTIONS, &clear));
  reg::Value v;
  EXPECT_FALSE(reg::get_value(reg::HKEY_LOCAL_MACHINE, kKey, "FailureActions", v));
  EXPECT_FALSE(reg::get_value(reg::HKEY_LOCAL_MACHINE, kKey, "FailureCommand", v));

  // An unknown level, a null info pointer and an action type of 7 are each refused.
  EXPECT_FALSE(ChangeServiceConfig2A(s, 99, &desc));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  EXPECT_FALSE(ChangeServiceConfig2A(s, SERVICE_CONFIG_DESCRIPTION, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SC_ACTION bad[1] = {{7, 0}};
  SERVICE_FAILURE_ACTIONSA badfa;
  badfa.cActions = 1;
  badfa.lpsaActions = bad;
  EXPECT_FALSE(ChangeServiceConfig2A(s, SERVICE_CONFIG_FAILURE_ACTIONS, &badfa));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Scm, ChangeConfigKeepsWhatItIsNotGiven) {
  TempRegistry tr;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = create(m);
  ASSERT_NE(s, 0u);
  const std::string display = value_of("DisplayName").text;
  // SERVICE_NO_CHANGE and null pointers leave every stored value as it was.
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      << GetLastError();
  EXPECT_EQ(value_of("Type").dword, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(value_of("Start").dword, SERVICE_AUTO_START);
  EXPECT_EQ(value_of("ErrorControl").dword, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(value_of("ImagePath").text, "%SystemRoot%\\System32\\svchost.exe -k orvo_test_svc");
  EXPECT_EQ(value_of("DisplayName").text, display);

  // Error control 0 is a value, not "no change".
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, "Other"));
  // Only the given fields change; Type keeps its value.
  EXPECT_EQ(value_of("Start").dword, SERVICE_DEMAND_START);
  EXPECT_EQ(value_of("ErrorControl").dword, SERVICE_ERROR_IGNORE);
  EXPECT_EQ(value_of("DisplayName").text, "Other");
  EXPECT_EQ(value_of("Type").dword, SERVICE_WIN32_OWN_PROCESS);

  // An image path with quotes and a space is stored exactly as given.
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_WIN32_SHARE_PROCESS, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   "\"/a b/x.exe\" -y", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(value_of("Type").dword, SERVICE_WIN32_SHARE_PROCESS);
  EXPECT_EQ(value_of("ImagePath").text, "\"/a b/x.exe\" -y");
  EXPECT_EQ(value_of("Start").dword, SERVICE_DEMAND_START);
  EXPECT_EQ(value_of("ErrorControl").dword, SERVICE_ERROR_IGNORE);
  EXPECT_EQ(value_of("DisplayName").text, "Other");

  const struct {
    const char* what;
    uint32_t type, start, error;
    const char* image;
    uint32_t code;
  } bad[] = {
      {"type", 0x4, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, ERROR_INVALID_PARAMETER},
      {"start", SERVICE_NO_CHANGE, 5, SERVICE_NO_CHANGE, nullptr, ERROR_INVALID_PARAMETER},
      {"error control", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, 4, nullptr, ERROR_INVALID_PARAMETER},
      {"empty image path", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, "", ERROR_INVALID_PARAMETER},
  };
  // The cases use type 0x4, start 5, error control 4 and an empty image path; each is refused with
  // ERROR_INVALID_PARAMETER.
  for (const auto& b : bad) {
    EXPECT_FALSE(ChangeServiceConfigA(s, b.type, b.start, b.error, b.image, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr))
        << b.what;
    EXPECT_EQ(GetLastError(), b.code) << b.what;
  }
  EXPECT_EQ(value_of("Start").dword, SERVICE_DEMAND_START) << "a refused change changed";
  SC_HANDLE query = OpenServiceA(m, kName, SERVICE_QUERY_CONFIG);
  // A handle opened only for SERVICE_QUERY_CONFIG cannot change the configuration.
  EXPECT_FALSE(ChangeServiceConfigA(query, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Set by note_main, so the test can see whether the dispatcher called the service's main.
bool g_main_ran = false;
void note_main(uint32_t, char**) { g_main_ran = true; }

// The dispatcher reads kServiceStartEnv. If it is unset, the dispatcher cannot connect. If it
// names a service missing from the table, the service is not in this program. The name is matched
// ignoring case.
TEST(Scm, DispatcherRefusesAProcessTheStoreDidNotStart) {
  TempRegistry tr;
  SERVICE_TABLE_ENTRYA table[] = {{kName, note_main}, {}};
  {
    ScopedEnv none(kServiceStartEnv, nullptr);
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  {
    ScopedEnv other(kServiceStartEnv, "another_svc");
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
  }
  EXPECT_FALSE(StartServiceCtrlDispatcherA(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(g_main_ran);

  // Started for this service, it runs its main and returns once that has returned.
  ScopedEnv started(kServiceStartEnv, "ORVO_TEST_SVC");
  // It returns only after note_main has returned, so g_main_ran is already set here.
  EXPECT_TRUE(StartServiceCtrlDispatcherA(table));
  EXPECT_TRUE(g_main_ran);
}

TEST(Scm, DatabaseLockExcludesOtherLockers) {
  TempRegistry tr;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_LOCK lock = LockServiceDatabase(m);
  ASSERT_NE(lock, 0u) << GetLastError();
  // A second lock request is refused even from the process that holds the lock.
  EXPECT_EQ(LockServiceDatabase(m), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens its own manager and exits 0 only if its lock request is refused with
  // ERROR_SERVICE_DATABASE_LOCKED.
  if (child == 0) {
    SC_HANDLE cm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    bool refused = LockServiceDatabase(cm) == 0 && GetLastError() == ERROR_SERVICE_DATABASE_LOCKED;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the lock";

  EXPECT_TRUE(UnlockServiceDatabase(lock));
  // A lock can be released once; after that the database can be locked again.
  EXPECT_FALSE(UnlockServiceDatabase(lock));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_LOCK);
  SC_LOCK again = LockServiceDatabase(m);
  EXPECT_NE(again, 0u);
  EXPECT_TRUE(UnlockServiceDatabase(again));
}

uint32_t g_controls[4];
int g_control_count = 0;
// Only the first four controls are kept, so the array cannot overflow.
void record_control(uint32_t control) {
  if (g_control_count < 4) g_controls[g_control_count++] = control;
}

TEST(Scm, HandlerAndStatusLog) {
  TempRegistry tr;
  // Before the service exists, a handler cannot be registered and no control can be delivered.
  EXPECT_EQ(RegisterServiceCtrlHandlerA(kName, record_control), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(deliver_control(kName, SERVICE_CONTROL_STOP));

  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = create(m);
  ASSERT_NE(s, 0u);
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerA(kName, record_control);
  ASSERT_NE(h, 0u);
  SERVICE_STATUS st;
  st.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  st.dwCurrentState = SERVICE_START_PENDING;
  st.dwWaitHint = 500;
  // Each accepted SetServiceStatus adds a record for this process to the service's .status log.
  ASSERT_TRUE(SetServiceStatus(h, &st));
  st.dwCurrentState = SERVICE_RUNNING;
  st.dwWaitHint = 0;
  st.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  ASSERT_TRUE(SetServiceStatus(h, &st));
  st.dwCurrentState = 9;
  // State 9 is not a known state, and a handle 1000 above a valid one is unknown.
  EXPECT_FALSE(SetServiceStatus(h, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_FALSE(SetServiceStatus(h + 1000, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A torn last line and foreign lines are skipped.
  {
    // The test adds a non-record line, a record with a bad type and an unterminated record; all
    // three are skipped.
    std::ofstream log(tr.dir() + "/services/orvo_test_svc.status", std::ios::app);
    log << "not a record\npid=1 type=x\npid=7 type=32 state=1";
  }
  // The name is matched ignoring case, so the lower-case log file is found.
  auto log = read_status_log("ORVO_TEST_SVC");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].pid, getpid());
  EXPECT_EQ(log[0].status.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(log[0].status.dwWaitHint, 500u);
  EXPECT_EQ(log[0].status.dwServiceType, SERVICE_WIN32_SHARE_PROCESS);
  EXPECT_EQ(log[1].status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(log[1].status.dwControlsAccepted, SERVICE_ACCEPT_STOP);

  // A matching name in any case, or an empty name, reaches the registered handler; another
  // service's name does not.
  EXPECT_TRUE(deliver_control("Orvo_Test_Svc", SERVICE_CONTROL_STOP));
  EXPECT_FALSE(deliver_control("another_svc", SERVICE_CONTROL_STOP));
  EXPECT_TRUE(deliver_control("", SERVICE_CONTROL_INTERROGATE));
  ASSERT_EQ(g_control_count, 2);
  EXPECT_EQ(g_controls[0], SERVICE_CONTROL_STOP);
  EXPECT_EQ(g_controls[1], SERVICE_CONTROL_INTERROGATE);

  // Nothing runs the service: controls find no host, and its status is stopped.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // Control 200 is not a known control, so it fails with its own error.
  EXPECT_FALSE(ControlService(s, 200, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  // With no host running the service, its status is reported as stopped.
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
}

TEST(Scm, StaleHostRecordIsNeverSignalled) {
  TempRegistry tr;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = create(m);
  ASSERT_NE(s, 0u);
  // A record naming this very process, with another start time: its pid was reused.
  std::ofstream(tr.dir() + "/services/orvo_test_svc.host") << "pid=" << getpid() << " start=1\n";
  // read_host_record still reads the pid from the record.
  HostRecord host;
  ASSERT_TRUE(read_host_record(kName, host));
  EXPECT_EQ(host.pid, getpid());
  // The record's start time does not match this process, so the host is marked as not running and
  // ControlService finds no active service.
  EXPECT_FALSE(host.running);
  SERVICE_STATUS st;
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));  // a SIGTERM would end this test
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

}  // namespace
