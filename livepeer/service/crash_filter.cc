/*
 * Installs a process-wide fault handler that formats the crash text into static buffers, writes it
 * to the report file and wakes a reporter thread through a pipe. It then waits on a second pipe,
 * with a time limit, for that thread to finish posting. The path, the UTC offset and the buffers
 * are fixed at installation. g_in_progress keeps a second fault from using the buffers while a
 * report is under way. The reporter is tied to the process that started it, so a forked child
 * starts its own.
 */
#include "service/crash_filter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/exception_filter.h"
#include "platform/proc_maps.h"
#include "platform/thread.h"
#include "service/crash_text.h"
#include "service/log_report.h"

namespace livepeer {
namespace {

constexpr size_t kMapsBuffer = 256 * 1024;
constexpr size_t kTextBuffer = 64 * 1024;
// Bytes sent over the wake pipe; kCrash also comes back on done as the acknowledgement.
constexpr char kCrash = 'c';
constexpr char kQuit = 'q';

// Everything the handler touches is made at installation.
char g_report_path[4096];
// tm_gmtoff in seconds east of UTC, read once at installation, so a later zone change is not seen.
long g_utc_offset = 0;
char g_maps[kMapsBuffer];
char g_text[kTextBuffer];
size_t g_text_length = 0;
// exchange tests and sets in one step, so only one thread fills g_maps and g_text.
std::atomic<bool> g_in_progress{false};

struct reporter {
  int wake[2] = {-1, -1};
  int done[2] = {-1, -1};
  pthread_t thread{};
  pid_t pid = 0;  // the process that started it: a forked child has none
  bool running = false;
};
reporter g_reporter;

// Resets each end to -1, so a second call on the same pipe closes nothing.
void close_pipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Runs on the reporter thread, where allocating is allowed. It steps until nothing is pending or
// kCrashPostMs has passed. The unsigned difference survives a tick wraparound: from 0xFFFFFFF0 to
// 0x10 is 32 ms.
void post(const char* text, size_t length) {
  std::unique_ptr<I_log_report> report(create_crash_log_report());
  if (!report) return;
  const uint32_t start = platform::GetTickCount();
  if (!report->report(text, uint32_t(length), 0)) return;
  while (report->pending() > 0 && platform::GetTickCount() - start < uint32_t(kCrashPostMs))
    if (!report->step()) platform::Sleep(1);
}

void* reporter_main(void*) {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(g_reporter.wake[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file, a failed read or kQuit ends the thread.
    if (n <= 0 || c == kQuit) return nullptr;
    // The handler fills g_text before it writes the wake byte, so the text is whole here.
    post(g_text, g_text_length);
    write_all(g_reporter.done[1], &kCrash, 1);
  }
}

bool start_reporter() {
  reporter& r = g_reporter;
  if (r.running && r.pid == getpid()) return true;
  // Left from the parent of a fork: its thread is not in this process.
  close_pipe(r.wake);
  close_pipe(r.done);
  r.running = false;
  // O_CLOEXEC keeps the pipe ends out of programs the process executes.
  if (::pipe2(r.wake, O_CLOEXEC) != 0 || ::pipe2(r.done, O_CLOEXEC) != 0) {
    close_pipe(r.wake);
    close_pipe(r.done);
    return false;
  }
  if (!platform::start_thread(&r.thread, 0, &reporter_main, nullptr, false)) {
    close_pipe(r.wake);
    close_pipe(r.done);
    return false;
  }
  r.pid = getpid();
  r.running = true;
  return true;
}

// Makes no check of its own; format_crash_text reads only at frames that frame_usable placed in a
// writable mapping.
bool read_memory(uint64_t address, uint64_t& value, void*) {
  std::memcpy(&value, reinterpret_cast<const void*>(uintptr_t(address)), sizeof value);
  return true;
}

void on_exception(const platform::exception_record& record) {
  if (g_in_progress.exchange(true)) return;
  const size_t maps_length = platform::maps::read_self(g_maps, sizeof g_maps);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  crash_inputs in{&record, g_maps, maps_length, &read_memory, nullptr, int64_t(now.tv_sec) + g_utc_offset};
  g_text_length = format_crash_text(in, g_text, sizeof g_text);

  // The file first: whatever happens to the post, the text stands.
  const int fd = ::open(g_report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_all(fd, g_text, g_text_length);
    ::fsync(fd);
    ::close(fd);
  }
  const reporter& r = g_reporter;
  // The wait is skipped when the reporter itself faulted, since it could never acknowledge, and in
  // a forked child without its own reporter.
  if (r.running && r.pid == getpid() && !pthread_equal(pthread_self(), r.thread) &&
      write_all(r.wake[1], &kCrash, 1)) {
    pollfd p{r.done[0], POLLIN, 0};
    // After kCrashWaitMs the handler goes on without the acknowledgement.
    if (::poll(&p, 1, kCrashWaitMs) > 0) {
      char c;
      (void)!::read(r.done[0], &c, 1);
    }
  }
  // Cleared so that a later fault is reported as well.
  g_in_progress = false;
}

}  // namespace

// "/usr/lib/liblivepeer.so" gives "/usr/lib/liblivepeer.RPT"; only a dot after the last slash
// counts, so "/opt/a.b/lib" gives "/opt/a.b/lib.RPT".
std::string crash_report_path(const std::string& library_path) {
  const size_t slash = library_path.rfind('/');
  const size_t dot = library_path.rfind('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? library_path.substr(0, dot) : library_path) + ".RPT";
}

bool install_crash_filter(const std::string& report_path) {
  platform::use_alternate_stack();
  std::string path = report_path;
  if (path.empty() && module_path_of(reinterpret_cast<const void*>(&on_exception), path))
    path = crash_report_path(path);
  // The path must fit in g_report_path together with its terminator.
  if (path.empty() || path.size() >= sizeof g_report_path) return false;
  // Whatever the handler needs is ready before it can run.
  std::memcpy(g_report_path, path.c_str(), path.size() + 1);
  // tzset makes localtime_r use the current TZ setting.
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) g_utc_offset = local.tm_gmtoff;
  // A reporter that fails to start is ignored; the handler then only writes the file.
  start_reporter();
  return platform::set_exception_filter(&on_exception);
}

void restore_crash_filter() {
  // The filter goes first, so no fault wakes the reporter after it is told to quit.
  platform::restore_exception_filter();
  reporter& r = g_reporter;
  if (r.running && r.pid == getpid()) {
    write_all(r.wake[1], &kQuit, 1);
    pthread_join(r.thread, nullptr);
  }
  r.running = false;
  close_pipe(r.wake);
  close_pipe(r.done);
}

}  // namespace livepeer
