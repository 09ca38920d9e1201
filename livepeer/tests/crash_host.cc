// Loads the service library from the program folder, starts the service in this process and then
// writes through a null pointer on the main thread: the crash report seen from outside.
//
//   livepeer_crash_host      prints "started" once the service runs, then faults
#include <cstdio>
#include <string>

#include "platform/library.h"

namespace {

__attribute__((noinline, no_sanitize("undefined"))) void fault() {
  int* volatile nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace

int main() {
  std::string error;
  void* lib = platform::load_library("livepeer.dll", &error);
  if (!lib) {
    fprintf(stderr, "livepeer_crash_host: cannot load the service library: %s\n", error.c_str());
    return 2;
  }
  auto start = reinterpret_cast<void* (*)()>(platform::get_proc(lib, "service_start"));
  if (!start || !start()) {
    fprintf(stderr, "livepeer_crash_host: the service did not start\n");
    return 2;
  }
  printf("started\n");
  fflush(stdout);
  fault();
  return 3;
}
