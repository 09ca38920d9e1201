/*
 * In test builds only, counts the calls of the point that ORVO_CORE_CRASH_AT names and sends the
 * process SIGKILL at the chosen occurrence.
 */
#include "cache/crash_point.h"

#ifdef ORVO_CRASH_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

void crash_point(const char* name) {
  static std::atomic<int> seen{0};
  const char* wanted = std::getenv("ORVO_CORE_CRASH_AT");
  if (!wanted) return;
  size_t n = std::strlen(name);
  if (std::strncmp(wanted, name, n) != 0 || (wanted[n] != '\0' && wanted[n] != ':')) return;
  // "segment:2" gives 2, so the second matching call kills; with no count, or one atoi cannot
  // read, the first call kills.
  int at = wanted[n] == ':' ? std::atoi(wanted + n + 1) : 1;
  if (seen.fetch_add(1) + 1 >= at) ::kill(::getpid(), SIGKILL);
}
#endif
