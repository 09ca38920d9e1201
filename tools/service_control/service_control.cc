// service_control start|stop|query <name>: starts a service of the store, stops it or looks at
// it, then prints the status log of its host, one line per reported status ("<pid> <STATE>").
//   start  waits (at most 10 s) until the service has left START_PENDING; 0 when it runs
//   stop   waits (at most 10 s) until its host has ended; 0 when it is stopped
//   query  0 when the service exists
// Any failure prints its error code and exits 1; a usage error exits 2.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/scm.h"

namespace {

using namespace platform::scm;

const char* state_name(uint32_t state) {
  static const char* names[] = {"?", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < 8 ? names[state] : "?";
}

int fail(const char* what, uint32_t error) {
  fprintf(stderr, "service_control: %s failed: error %u\n", what, error);
  return 1;
}

// Polls `done` every 20 ms for at most 10 s.
template <class F>
bool wait_for(F&& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    platform::system_clock().sleep_ms(20);
  }
  return done();
}

void print_log(const std::string& name) {
  HostRecord host;
  if (!read_host_record(name, host)) return;
  for (const StatusRecord& r : read_status_log(name))
    if (r.pid == host.pid) printf("%lld %s\n", (long long)r.pid, state_name(r.status.dwCurrentState));
  if (host.exited) printf("%lld exit %d\n", (long long)host.pid, host.exit_code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "start") != 0 && strcmp(argv[1], "stop") != 0 &&
                    strcmp(argv[1], "query") != 0)) {
    fprintf(stderr, "usage: service_control start|stop|query <name>\n");
    return 2;
  }
  const std::string command = argv[1], name = argv[2];
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return fail("OpenSCManager", GetLastError());
  SC_HANDLE s = OpenServiceA(m, name.c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!s) return fail("OpenService", GetLastError());

  SERVICE_STATUS st;
  auto state = [&] { return QueryServiceStatus(s, &st) ? st.dwCurrentState : 0u; };
  int code = 0;
  if (command == "start") {
    if (!StartServiceA(s, 0, nullptr)) return fail("StartService", GetLastError());
    wait_for([&] { return state() != SERVICE_START_PENDING; });
    code = state() == SERVICE_RUNNING ? 0 : 1;
  } else if (command == "stop") {
    if (!ControlService(s, SERVICE_CONTROL_STOP, &st)) return fail("ControlService", GetLastError());
    wait_for([&] {
      HostRecord host;
      return !read_host_record(name, host) || !host.running;
    });
    code = state() == SERVICE_STOPPED ? 0 : 1;
  }
  print_log(name);
  printf("state %s\n", state_name(state()));
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  return code;
}
