// The service control manager stand-in (formats: scm.h).
#include "platform/scm.h"

#include "file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"

extern char** environ;

namespace platform::scm {
namespace {

using reg::HKEY_LOCAL_MACHINE;

// Each thread keeps its own last error; every failing call below sets it through fail or fail0
// before returning, and GetLastError reads it back.
thread_local uint32_t t_last_error = NO_ERROR;

// Every handle lives in one table, and its kind decides which calls accept it. Handing a manager
// handle to a service call fails as an invalid handle.
enum class Kind { Manager, Service, Lock, Status };

struct HandleInfo {
  Kind kind;
  uint32_t access = 0;
  // Kept as the caller spelled it. Runtime files lower-case it, but registry keys use it as given.
  std::string name;  // service name as opened
  int fd = -1;       // Lock: the flocked file
};

// The control handler a service registered inside this host process, with the status handle that
// was issued to it.
struct Handler {
  LPHANDLER_FUNCTION fn = nullptr;
  SERVICE_STATUS_HANDLE handle = 0;
};

std::mutex g_mutex;
std::map<uint64_t, HandleInfo> g_handles;
// Only RegisterServiceCtrlHandlerA writes this map. deliver_control reads it.
std::map<std::string, Handler> g_handlers;  // by lower-case service name
// Ids start at 1, so 0 is never a live handle and can stand for failure in fail0.
std::atomic<uint64_t> g_next_handle{1};

bool fail(uint32_t code) {
  t_last_error = code;
  return false;
}

uint64_t fail0(uint32_t code) {
  t_last_error = code;
  return 0;
}

bool valid_type(uint32_t type) {
  // Only the interactive bit is cleared before comparing. SERVICE_WIN32_OWN_PROCESS with 0x100 set
  // passes; any other extra bit fails.
  uint32_t base = type & ~0x100u;  // SERVICE_INTERACTIVE_PROCESS
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

bool valid_name(const char* name) {
  if (!name || !*name) return false;
  size_t n = strlen(name);
  if (n > 256) return false;
  // The name becomes one component of a registry key and of a file name in the runtime folder, so
  // a slash or backslash would reach outside it.
  return strpbrk(name, "/\\") == nullptr;
}

std::string service_key(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

bool service_exists(const std::string& name) {
  reg::Value v;
  // A service counts as existing only when its key holds a DWORD "Type". CreateServiceA writes
  // that value last for this reason.
  return reg::get_value(HKEY_LOCAL_MACHINE, service_key(name), "Type", v) && v.type == reg::REG_DWORD;
}

uint64_t add_handle(HandleInfo info) {
  // The id is taken atomically before the mutex is held. Ids stay unique even though insertion
  // order may differ from id order.
  uint64_t id = g_next_handle.fetch_add(1);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handles.emplace(id, std::move(info));
  return id;
}

bool get_handle(uint64_t id, Kind kind, HandleInfo& out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_handles.find(id);
  if (it == g_handles.end() || it->second.kind != kind) return false;
  // Copied out under the mutex, so the caller works with a snapshot after the lock is released.
  out = it->second;
  return true;
}

// ---- files beside the hives ----

std::string runtime_dir() { return reg::registry_dir() + "/services"; }

// Creates every prefix of the registry folder and then the services folder below it. mkdir errors
// are ignored, since parts may already exist. The final stat decides success. For "/a/b" it makes
// "/a", then "/a/b", then "/a/b/services".
bool ensure_runtime_dir() {
  std::string dir = reg::registry_dir();
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (!cur.empty()) mkdir(cur.c_str(), 0700);
    }
    if (i < dir.size()) cur += dir[i];
  }
  mkdir(runtime_dir().c_str(), 0700);
  struct stat st;
  return stat(runtime_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string runtime_file(const std::string& name, const char* suffix) {
  // The name is lower-cased, so "MySvc" and "mysvc" share one set of files such as mysvc.host,
  // mysvc.status and mysvc.out.
  return runtime_dir() + "/" + ascii_lower(name) + suffix;
}

bool read_file(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Success means only that the open worked: an empty file, or one cut short, still returns true
  // with whatever text was read.
  out.clear();
  detail::read_all(fd, out);  // a short read leaves what was read
  close(fd);
  return true;
}

bool replace_file(const std::string& path, const std::string& data) {
  static std::atomic<uint64_t> counter{0};
  // The pid and a per-process counter make the temporary name distinct across processes and calls.
  // Concurrent writers then never share a temp file.
  std::string tmp = path + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = detail::write_all(fd, data);
  if (close(fd) != 0) ok = false;
  // rename swaps the file in at once, so readers see either the old record or the whole new one,
  // never a partial write. On any failure the temp file is removed and the old file stays.
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

// An exclusive flock on a file in the runtime folder, released by the destructor.
class FileLock {
 public:
  // The lock file is created if missing. With wait false, a lock already held fails at once
  // instead of blocking.
  FileLock(const std::string& path, bool wait) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int r;
    // A signal arriving during a blocking flock only repeats the attempt.
    while ((r = flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      // busy_ is true only when a non-blocking attempt found the lock held. Any other failure
      // leaves it false, which callers report as access denied.
      busy_ = errno == EWOULDBLOCK;
      close(fd_);
      fd_ = -1;
    }
  }
  // Closing the descriptor is what drops the flock.
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool busy() const { return busy_; }
  // Hands the descriptor, and with it the lock, to the caller; the destructor then leaves it open.
  // LockServiceDatabase keeps it in the handle table until UnlockServiceDatabase closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// Serialises the multi-value changes of the service records between processes and threads.
std::string store_lock_path() { return runtime_dir() + "/store.lock"; }

// ---- processes ----

// State letter and start time (field 22) of /proc/<pid>/stat.
bool proc_stat(int64_t pid, char& state, uint64_t& start) {
  std::string text;
  if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  // The command name in parentheses may itself hold blanks or ')'. Parsing starts after the last
  // ')', where field 3, the state, begins.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream in(text.substr(paren + 1));
  std::string field;
  // Each read overwrites field, so after the loop it holds field 22, the start time in clock
  // ticks.
  for (int i = 3; i <= 22; ++i) {
    if (!(in >> field)) return false;
    if (i == 3) state = field.empty() ? '?' : field[0];
  }
  char* end = nullptr;
  start = strtoull(field.c_str(), &end, 10);
  // The start field must be all digits, with nothing after them.
  return end && *end == '\0';
}

bool same_process_alive(int64_t pid, uint64_t start) {
  char state = 0;
  uint64_t now_start = 0;
  if (!proc_stat(pid, state, now_start)) return false;
  // Matching the start time tells a reused pid apart from the host. A zombie or dead process
  // counts as gone even before it is reaped.
  return now_start == start && state != 'Z' && state != 'X';
}

bool parse_fields(const std::string& line, std::map<std::string, std::string>& out) {
  std::istringstream in(line);
  std::string tok;
  while (in >> tok) {
    size_t eq = tok.find('=');
    // One token without "=", or with an empty key, rejects the whole line. A repeated key keeps
    // its last value, and an empty value is allowed.
    if (eq == std::string::npos || eq == 0) return false;
    out[tok.substr(0, eq)] = tok.substr(eq + 1);
  }
  return true;
}

bool to_i64(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long r = strtoll(s.c_str(), &end, 10);
  // An overflowing value (ERANGE) or any trailing character is rejected.
  if (errno != 0 || *end != '\0') return false;
  v = r;
  return true;
}

bool load_host_file(const std::string& path, HostRecord& rec) {
  std::string text;
  if (!read_file(path, text)) return false;
  std::map<std::string, std::string> f;
  if (!parse_fields(text, f)) return false;
  int64_t pid = 0, start = 0, code = 0;
  // pid and start are required; exit is optional, and a malformed exit value is ignored rather
  // than failing the load.
  if (!to_i64(f["pid"], pid) || !to_i64(f["start"], start)) return false;
  rec = HostRecord{};
  rec.pid = pid;
  rec.start_time = uint64_t(start);
  if (f.count("exit") && to_i64(f["exit"], code)) {
    rec.exited = true;
    rec.exit_code = int(code);
  }
  // running is never stored; it is worked out afresh from /proc on each load.
  rec.running = same_process_alive(rec.pid, rec.start_time);
  return true;
}

bool load_host(const std::string& name, HostRecord& rec) {
  return load_host_file(runtime_file(name, ".host"), rec);
}

std::string host_line(int64_t pid, uint64_t start) {
  return "pid=" + std::to_string(pid) + " start=" + std::to_string(start);
}

// Records the exit of the host `pid` started at `start`, when the record still names it.
void note_exit(const std::string& host_path, int64_t pid, uint64_t start, int code) {
  HostRecord rec;
  // If a later start has rewritten the record for a new host, an old host's exit leaves that
  // record untouched.
  if (!load_host_file(host_path, rec) || rec.pid != pid || rec.start_time != start) return;
  replace_file(host_path, host_line(pid, start) + " exit=" + std::to_string(code) + "\n");
}

// The path is fixed now: the environment may change before the host ends.
void watch_child(std::string host_path, pid_t pid, uint64_t start) {
  // A detached thread reaps the child and records its exit. It owns copies of the path, pid and
  // start time.
  std::thread([host_path, pid, start] {
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    // Any other result, such as ECHILD after the child was reaped elsewhere, records nothing.
    if (r != pid) return;
    // A normal exit keeps its status. A signal death becomes 128 plus the signal, so SIGTERM (15)
    // gives 143. Anything else gives 255.
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
    note_exit(host_path, pid, start, code);
  }).detach();
}

// The words of an image path. The first may stand in double quotes, as a path with blanks is
// written; the arguments after it are split at blanks.
std::vector<std::string> image_words(const std::string& s) {
  // For "\"/opt/my app/svc\" -k  run" the words are "/opt/my app/svc", "-k" and "run". Only spaces
  // separate words, and repeated spaces give no empty words.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && s[i] == '"') {
    size_t close = s.find('"', i + 1);
    // An unclosed quote yields no words, and so does an empty quoted path; spawn_host reports
    // either as file not found.
    if (close == std::string::npos) return out;
    out.push_back(s.substr(i + 1, close - i - 1));
    i = close + 1;
    if (out.back().empty()) return {};
  }
  std::string cur;
  for (; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

uint32_t spawn_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    // Every errno value not listed here ends up as invalid parameter.
    default: return ERROR_INVALID_PARAMETER;
  }
}

// Spawns the image path's program: no shell, the caller's environment, its own session, no
// console (standard input /dev/null, output and errors into <name>.out), none of the caller's
// other descriptors.
uint32_t spawn_host(const std::string& name, const std::string& image_path, pid_t& pid) {
  // Environment references in the stored path are expanded before splitting, so an expanded value
  // holding blanks splits into more words.
  std::vector<std::string> tokens = image_words(reg::expand_environment_strings(image_path));
  if (tokens.empty()) return ERROR_FILE_NOT_FOUND;
  // The first word keeps only what program_file_name makes of it. The host is always run from
  // program_folder(), whatever folder the image path names.
  tokens[0] = program_folder() + "/" + program_file_name(tokens[0]);
  std::vector<char*> argv;
  // argv points into tokens, which must outlive posix_spawn below.
  for (auto& t : tokens) argv.push_back(t.data());
  argv.push_back(nullptr);

  // Any inherited value of the start variable is dropped, and one naming this service is added.
  // StartServiceCtrlDispatcherA reads it to choose the table entry to run.
  const std::string prefix = std::string(kServiceStartEnv) + "=";
  std::string started = prefix + name;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  envp.push_back(started.data());
  envp.push_back(nullptr);

  std::string out_path = runtime_file(name, ".out");
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so output from successive starts builds up in one .out file.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Descriptors 3 and up are closed in the child, so none of the caller's files or locks stay open
  // in the host.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The controls' signals start blocked: a stop sent before the host has set up its signal
  // watcher stays pending for it instead of killing it half started.
  sigset_t controls = control_signals(), all;
  // Every signal that can be caught is reset to its default in the child, so dispositions the
  // caller ignored do not carry over. SETSID gives the host its own session.
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &controls);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  // argv[0] is a full path, so no PATH search takes place. posix_spawn returns the error number
  // itself instead of setting errno.
  int err = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return err == 0 ? NO_ERROR : spawn_error(err);
}

// Both wrappers go through syscall directly and return -1 with errno set on failure.
int pidfd_open(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) { return int(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// ---- status ----

std::string status_line(int64_t pid, const SERVICE_STATUS& s) {
  // One line per report, keyed by the reporting process's pid. read_status_log needs all eight of
  // these keys.
  return "pid=" + std::to_string(pid) + " type=" + std::to_string(s.dwServiceType) +
         " state=" + std::to_string(s.dwCurrentState) +
         " accepted=" + std::to_string(s.dwControlsAccepted) +
         " exit=" + std::to_string(s.dwWin32ExitCode) +
         " specific=" + std::to_string(s.dwServiceSpecificExitCode) +
         " checkpoint=" + std::to_string(s.dwCheckPoint) + " wait=" + std::to_string(s.dwWaitHint) +
         "\n";
}

uint32_t stored_type(const std::string& name) {
  reg::Value v;
  if (reg::get_value(HKEY_LOCAL_MACHINE, service_key(name), "Type", v) && v.type == reg::REG_DWORD)
    return v.dword;
  // A missing or non-DWORD Type reads as own process.
  return SERVICE_WIN32_OWN_PROCESS;
}

// The service's status as the manager sees it now.
SERVICE_STATUS current_status(const std::string& name) {
  HostRecord host;
  bool have_host = load_host(name, host);
  auto log = read_status_log(name);
  const StatusRecord* last = nullptr;
  // The last log line written by the current host's pid wins. Lines left by earlier hosts are
  // ignored.
  if (have_host)
    for (const auto& r : log)
      if (r.pid == host.pid) last = &r;
  SERVICE_STATUS s;
  s.dwServiceType = stored_type(name);
  if (have_host && host.running) {
    // A running host that has not reported yet shows as start pending.
    if (last) return last->status;
    s.dwCurrentState = SERVICE_START_PENDING;
    return s;
  }
  // Once the host is gone, its own last report counts only if it said stopped; otherwise the
  // manager reports stopped itself.
  if (last && last->status.dwCurrentState == SERVICE_STOPPED) return last->status;
  s.dwCurrentState = SERVICE_STOPPED;
  return s;
}

bool check_service(SC_HANDLE h, uint32_t need, HandleInfo& info) {
  if (!get_handle(h, Kind::Service, info)) return fail(ERROR_INVALID_HANDLE);
  // Every bit in need must have been asked for when the handle was opened.
  if ((info.access & need) != need) return fail(ERROR_ACCESS_DENIED);
  return true;
}

}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t code) { t_last_error = code; }

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, uint32_t access) {
  // Only the local machine is served, and only the default database or "ServicesActive".
  if (machine && *machine) return fail0(ERROR_INVALID_PARAMETER);
  if (database && *database && strcmp(database, "ServicesActive") != 0)
    return fail0(ERROR_INVALID_NAME);
  // The requested access is stored unchecked. Later calls test it against what each operation
  // needs.
  return add_handle({Kind::Manager, access, {}, -1});
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, uint32_t access) {
  HandleInfo m;
  if (!get_handle(manager, Kind::Manager, m)) return fail0(ERROR_INVALID_HANDLE);
  if (!valid_name(name)) return fail0(ERROR_INVALID_NAME);
  if (!service_exists(name)) return fail0(ERROR_SERVICE_DOES_NOT_EXIST);
  // Service handles record the access asked for here; check_service tests against it.
  return add_handle({Kind::Service, access, name, -1});
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name,
                         uint32_t access, uint32_t service_type, uint32_t start_type,
                         uint32_t error_control, const char* image_path, const char* group,
                         uint32_t* tag_id, const char* dependencies, const char* account,
                         const char* /*password*/) {
  HandleInfo m;
  if (!get_handle(manager, Kind::Manager, m)) return fail0(ERROR_INVALID_HANDLE);
  if (!(m.access & SC_MANAGER_CREATE_SERVICE)) return fail0(ERROR_ACCESS_DENIED);
  if (!valid_name(name)) return fail0(ERROR_INVALID_NAME);
  if (!valid_type(service_type) || start_type > 4 || error_control > 3 || !image_path || !*image_path)
    return fail0(ERROR_INVALID_PARAMETER);
  if (!ensure_runtime_dir()) return fail0(ERROR_ACCESS_DENIED);
  // Holding the store lock across the exists check and the writes keeps two creators of one name
  // from both succeeding.
  FileLock lock(store_lock_path(), true);
  if (!lock.ok()) return fail0(ERROR_ACCESS_DENIED);
  if (service_exists(name)) return fail0(ERROR_SERVICE_EXISTS);

  std::string key = service_key(name);
  std::vector<std::string> deps;
  // dependencies is a list of strings, each NUL-terminated, ending at an empty string.
  for (const char* d = dependencies; d && *d; d += strlen(d) + 1) deps.emplace_back(d);
  bool ok = reg::set_value(HKEY_LOCAL_MACHINE, key, "Start", reg::Value::dw(start_type)) &&
            reg::set_value(HKEY_LOCAL_MACHINE, key, "ErrorControl", reg::Value::dw(error_control)) &&
            reg::set_value(HKEY_LOCAL_MACHINE, key, "ImagePath", reg::Value::expand_sz(image_path)) &&
            reg::set_value(HKEY_LOCAL_MACHINE, key, "DisplayName",
                           reg::Value::sz(display_name && *display_name ? display_name : name)) &&
            reg::set_value(HKEY_LOCAL_MACHINE, key, "ObjectName",
                           reg::Value::sz(account && *account ? account : "LocalSystem"));
  if (ok && group && *group) ok = reg::set_value(HKEY_LOCAL_MACHINE, key, "Group", reg::Value::sz(group));
  if (ok && !deps.empty())
    ok = reg::set_value(HKEY_LOCAL_MACHINE, key, "DependOnService", reg::Value::multi_sz(deps));
  // "Type" comes last: it is what makes the service exist.
  if (ok) ok = reg::set_value(HKEY_LOCAL_MACHINE, key, "Type", reg::Value::dw(service_type));
  // If a write fails before "Type", the key is left without it, and the service still counts as
  // absent.
  if (!ok) return fail0(ERROR_ACCESS_DENIED);
  // No load-order tags are kept, so the tag is always 0.
  if (tag_id) *tag_id = 0;
  return add_handle({Kind::Service, access, name, -1});
}

bool DeleteService(SC_HANDLE service) {
  HandleInfo s;
  // A running host is not stopped here, and the handle stays open after the key is removed.
  if (!check_service(service, DELETE, s)) return false;
  if (!ensure_runtime_dir()) return fail(ERROR_ACCESS_DENIED);
  FileLock lock(store_lock_path(), true);
  // A service already deleted through another handle reports marked for delete.
  if (!service_exists(s.name)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (!reg::delete_key(HKEY_LOCAL_MACHINE, service_key(s.name))) return fail(ERROR_ACCESS_DENIED);
  return true;
}

bool CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_handles.find(handle);
  // Lock and status handles are not closed here; locks go through UnlockServiceDatabase.
  if (it == g_handles.end() || (it->second.kind != Kind::Manager && it->second.kind != Kind::Service))
    return fail(ERROR_INVALID_HANDLE);
  g_handles.erase(it);
  return true;
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  HandleInfo m;
  if (!get_handle(manager, Kind::Manager, m)) return fail0(ERROR_INVALID_HANDLE);
  if (!(m.access & SC_MANAGER_LOCK)) return fail0(ERROR_ACCESS_DENIED);
  if (!ensure_runtime_dir()) return fail0(ERROR_ACCESS_DENIED);
  // flock locks on separate opens conflict even inside one process, so a second
  // LockServiceDatabase call here also gets the locked error while the first is held.
  FileLock lock(runtime_dir() + "/database.lock", false);
  if (!lock.ok()) return fail0(lock.busy() ? ERROR_SERVICE_DATABASE_LOCKED : ERROR_ACCESS_DENIED);
  // The lock handle owns the descriptor; the flock lasts as long as the descriptor stays open.
  return add_handle({Kind::Lock, 0, {}, lock.release()});
}

bool UnlockServiceDatabase(SC_LOCK lock) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_handles.find(lock);
    if (it == g_handles.end() || it->second.kind != Kind::Lock) return fail(ERROR_INVALID_SERVICE_LOCK);
    fd = it->second.fd;
    // The entry is removed under the mutex and the descriptor closed outside it; the close drops
    // the lock.
    g_handles.erase(it);
  }
  if (fd >= 0) close(fd);
  return true;
}

bool ChangeServiceConfigA(SC_HANDLE service, uint32_t service_type, uint32_t start_type,
                          uint32_t error_control, const char* image_path, const char* /*group*/,
                          uint32_t* /*tag_id*/, const char* /*dependencies*/,
                          const char* /*account*/, const char* /*password*/,
                          const char* display_name) {
  HandleInfo s;
  if (!check_service(service, SERVICE_CHANGE_CONFIG, s)) return false;
  // SERVICE_NO_CHANGE skips a field. A null image path changes nothing, but an empty one is
  // rejected.
  if ((service_type != SERVICE_NO_CHANGE && !valid_type(service_type)) ||
      (start_type != SERVICE_NO_CHANGE && start_type > 4) ||
      (error_control != SERVICE_NO_CHANGE && error_control > 3) || (image_path && !*image_path))
    return fail(ERROR_INVALID_PARAMETER);
  if (!ensure_runtime_dir()) return fail(ERROR_ACCESS_DENIED);
  FileLock lock(store_lock_path(), true);
  if (!service_exists(s.name)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  const std::string key = service_key(s.name);
  bool ok = true;
  auto set = [&](const char* name, const reg::Value& v) {
    // After the first failed write, ok is false and the short circuit stops all later writes.
    ok = ok && reg::set_value(HKEY_LOCAL_MACHINE, key, name, v);
  };
  if (start_type != SERVICE_NO_CHANGE) set("Start", reg::Value::dw(start_type));
  if (error_control != SERVICE_NO_CHANGE) set("ErrorControl", reg::Value::dw(error_control));
  if (image_path) set("ImagePath", reg::Value::expand_sz(image_path));
  // An empty display name resets it to the service name.
  if (display_name) set("DisplayName", reg::Value::sz(*display_name ? display_name : s.name));
  // Type is written last, as in CreateServiceA.
  if (service_type != SERVICE_NO_CHANGE) set("Type", reg::Value::dw(service_type));
  return ok || fail(ERROR_ACCESS_DENIED);
}

bool ChangeServiceConfig2A(SC_HANDLE service, uint32_t level, const void* info) {
  HandleInfo s;
  if (!check_service(service, SERVICE_CHANGE_CONFIG, s)) return false;
  // Only the description and failure-actions levels are supported; any other level fails before
  // the store is touched.
  if (level != SERVICE_CONFIG_DESCRIPTION && level != SERVICE_CONFIG_FAILURE_ACTIONS)
    return fail(ERROR_INVALID_LEVEL);
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  if (!ensure_runtime_dir()) return fail(ERROR_ACCESS_DENIED);
  FileLock lock(store_lock_path(), true);
  if (!service_exists(s.name)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  std::string key = service_key(s.name);

  // A null text leaves a setting as it is; an empty one removes it.
  auto set_text = [&](const char* name, const char* text) {
    if (!text) return true;
    if (!*text) {
      reg::delete_value(HKEY_LOCAL_MACHINE, key, name);
      return true;
    }
    return reg::set_value(HKEY_LOCAL_MACHINE, key, name, reg::Value::sz(text));
  };

  if (level == SERVICE_CONFIG_DESCRIPTION) {
    const auto* d = static_cast<const SERVICE_DESCRIPTIONA*>(info);
    return set_text("Description", d->lpDescription) || fail(ERROR_ACCESS_DENIED);
  }
  const auto* fa = static_cast<const SERVICE_FAILURE_ACTIONSA*>(info);
  if (fa->lpsaActions) {
    // Every action is checked before anything is written, so a bad entry leaves the stored
    // settings untouched.
    for (uint32_t i = 0; i < fa->cActions; ++i) {
      if (fa->lpsaActions[i].Type > 3) return fail(ERROR_INVALID_PARAMETER);
      if (fa->lpsaActions[i].Type == SC_ACTION_RESTART && !(s.access & SERVICE_START))
        return fail(ERROR_ACCESS_DENIED);
    }
  }
  if (!set_text("RebootMessage", fa->lpRebootMsg) || !set_text("FailureCommand", fa->lpCommand))
    return fail(ERROR_ACCESS_DENIED);
  if (!fa->lpsaActions) return true;  // actions and reset period unchanged
  if (fa->cActions == 0) {
    reg::delete_value(HKEY_LOCAL_MACHINE, key, "FailureActions");
    return true;
  }
  // Two actions of types 1 and 0, with delays 5000 and 0 and a reset of 60, are stored as
  // "reset=60 actions=1/5000,0/0".
  std::string text = "reset=" + std::to_string(fa->dwResetPeriod) + " actions=";
  for (uint32_t i = 0; i < fa->cActions; ++i) {
    if (i) text += ',';
    text += std::to_string(fa->lpsaActions[i].Type) + "/" + std::to_string(fa->lpsaActions[i].Delay);
  }
  return reg::set_value(HKEY_LOCAL_MACHINE, key, "FailureActions", reg::Value::sz(text)) ||
         fail(ERROR_ACCESS_DENIED);
}

// Start arguments are ignored; the host's service main always gets only the service name.
bool StartServiceA(SC_HANDLE service, uint32_t /*argc*/, const char** /*argv*/) {
  HandleInfo s;
  if (!check_service(service, SERVICE_START, s)) return false;
  if (!ensure_runtime_dir()) return fail(ERROR_ACCESS_DENIED);
  FileLock lock(store_lock_path(), true);
  if (!service_exists(s.name)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  HostRecord host;
  // This check runs under the store lock, so two concurrent starts cannot both spawn a host.
  if (load_host(s.name, host) && host.running) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  reg::Value image;
  if (!reg::get_value(HKEY_LOCAL_MACHINE, service_key(s.name), "ImagePath", image) ||
      (image.type != reg::REG_SZ && image.type != reg::REG_EXPAND_SZ))
    return fail(ERROR_FILE_NOT_FOUND);
  pid_t pid = 0;
  uint32_t err = spawn_host(s.name, image.text, pid);
  if (err != NO_ERROR) return fail(err);
  char state = 0;
  uint64_t start = 0;
  proc_stat(pid, state, start);  // a host that is gone already keeps start 0: not running
  const std::string host_path = runtime_file(s.name, ".host");
  // The host record must exist before the watcher starts. note_exit only updates a record that
  // names this pid, so an early exit would otherwise be lost.
  replace_file(host_path, host_line(pid, start) + "\n");
  watch_child(host_path, pid, start);
  return true;
}

bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status) {
  HandleInfo s;
  if (!get_handle(service, Kind::Service, s)) return fail(ERROR_INVALID_HANDLE);
  int sig = 0;
  uint32_t need = 0;
  // Stop becomes SIGTERM and interrogate becomes SIGUSR1, which watch_signals in the host turns
  // back into controls.
  if (control == SERVICE_CONTROL_STOP) {
    sig = SIGTERM;
    need = SERVICE_STOP;
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    sig = SIGUSR1;
    need = SERVICE_INTERROGATE;
  } else {
    return fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  // Access is checked only after the control is known, so an unknown control reports invalid
  // control even on a handle without rights.
  if ((s.access & need) != need) return fail(ERROR_ACCESS_DENIED);
  HostRecord host;
  if (!load_host(s.name, host) || !host.running) return fail(ERROR_SERVICE_NOT_ACTIVE);
  // Only status lines appended after this count count as the reply.
  const size_t before = read_status_log(s.name).size();

  // The pidfd pins the process; checking the start time after opening it makes sure that it is
  // the host we spawned and not a later process that got the same pid.
  int pidfd = pidfd_open(pid_t(host.pid));
  if (pidfd < 0) return fail(ERROR_SERVICE_NOT_ACTIVE);
  if (!same_process_alive(host.pid, host.start_time)) {
    close(pidfd);
    return fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  int r = pidfd_send_signal(pidfd, sig);
  // errno is saved before close can change it.
  int err = errno;
  close(pidfd);
  if (r != 0) return fail(err == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);

  // As with the real manager, the answer carries the status the handler reported for the
  // control; a host that reports nothing within a second gets the last one known.
  std::vector<StatusRecord> log;
  // At most 200 reads, 5 ms apart, so about one second.
  for (int i = 0; i < 200; ++i) {
    log = read_status_log(s.name);
    if (log.size() > before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status) {
    const StatusRecord* reply = nullptr;
    // The reply is the first new line from the host's pid; lines from other processes are skipped.
    for (size_t i = before; i < log.size() && !reply; ++i)
      if (log[i].pid == host.pid) reply = &log[i];
    *status = reply ? reply->status : current_status(s.name);
  }
  return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  HandleInfo s;
  if (!check_service(service, SERVICE_QUERY_STATUS, s)) return false;
  // The status pointer is checked only after the handle and its access.
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  *status = current_status(s.name);
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler) {
  if (!handler) return fail0(ERROR_INVALID_PARAMETER);
  if (!valid_name(name)) return fail0(ERROR_INVALID_NAME);
  if (!service_exists(name)) return fail0(ERROR_SERVICE_DOES_NOT_EXIST);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Keyed by the lower-cased name. Registering again replaces the handler but keeps the same
  // status handle.
  Handler& h = g_handlers[ascii_lower(name)];
  h.fn = handler;
  if (h.handle == 0) {
    h.handle = g_next_handle.fetch_add(1);
    // The status handle stores the name as passed, and SetServiceStatus uses it to find the
    // .status file.
    g_handles.emplace(h.handle, HandleInfo{Kind::Status, 0, name, -1});
  }
  return h.handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  HandleInfo h;
  if (!get_handle(handle, Kind::Status, h)) return fail(ERROR_INVALID_HANDLE);
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  // States below SERVICE_STOPPED or above 7 are rejected before anything is written.
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > 7)
    return fail(ERROR_INVALID_DATA);
  if (!ensure_runtime_dir()) return fail(ERROR_ACCESS_DENIED);
  int fd = open(runtime_file(h.name, ".status").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ERROR_ACCESS_DENIED);
  // The exclusive flock, held until close, keeps concurrent reports from mixing within one line.
  // Appending keeps the full history that ControlService counts.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // The line carries getpid(); current_status and ControlService match it against the host
  // record's pid.
  bool ok = detail::write_all(fd, status_line(getpid(), *status));
  close(fd);
  return ok || fail(ERROR_ACCESS_DENIED);
}

bool deliver_control(const std::string& name, uint32_t control) {
  std::vector<LPHANDLER_FUNCTION> targets;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string key = ascii_lower(name);
    for (const auto& [n, h] : g_handlers)
      if (name.empty() || n == key) targets.push_back(h.fn);
  }
  // Outside the lock: the handler reports its status through SetServiceStatus.
  for (auto fn : targets) fn(control);
  // False means no handler is registered yet; watch_signals then keeps the stop and tries again.
  return !targets.empty();
}

// SIGTERM and SIGINT stand for stop and SIGUSR1 for interrogate. They must be blocked in every
// thread for sigwaitinfo to receive them, which is why spawn_host starts hosts with them blocked.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

namespace {

struct HostedService {
  std::string name;
  LPSERVICE_MAIN_FUNCTIONA main = nullptr;
  // Set by the service's main thread once main returns; the watcher reads it from its own thread.
  std::atomic<bool> returned{false};
  bool stop_pending = false;  // the watch's own
};

// Sent to the watcher alone when the services have returned.
constexpr int kWatchDone = SIGUSR2;

// Signals are taken here, never in a handler. A stop that arrives before the service registered
// its handler is kept and delivered once the handler is there: only while such a stop waits does
// the watcher wake on a tick to try again; otherwise it sleeps until a signal comes.
void watch_signals(std::vector<HostedService>& services, const std::atomic<bool>& done) {
  sigset_t set = control_signals();
  sigaddset(&set, kWatchDone);
  // Twenty milliseconds between retries while a stop waits for its handler.
  const timespec tick{0, 20 * 1000 * 1000};
  bool retry = false;
  while (!done.load()) {
    siginfo_t info;
    // A timeout returns -1 and falls through to the retry pass below.
    int sig = retry ? sigtimedwait(&set, &info, &tick) : sigwaitinfo(&set, &info);
    if (sig == SIGTERM || sig == SIGINT) {
      for (auto& s : services) s.stop_pending = true;
    } else if (sig == SIGUSR1) {
      // An interrogate is delivered at once and is not kept if no handler exists yet.
      for (auto& s : services) deliver_control(s.name, SERVICE_CONTROL_INTERROGATE);
    }
    retry = false;
    for (auto& s : services) {
      // A service whose main has already returned takes no stop and causes no retry.
      if (!s.stop_pending || s.returned.load()) continue;
      if (deliver_control(s.name, SERVICE_CONTROL_STOP)) s.stop_pending = false;
      else retry = true;
    }
  }
}

}  // namespace

void run_service_table(const SERVICE_TABLE_ENTRYA* table) {
  size_t count = 0;
  while (table && table[count].lpServiceName) ++count;
  // Sized once and never resized, so the references held by the watcher and main threads stay
  // valid.
  std::vector<HostedService> services(count);
  for (size_t i = 0; i < count; ++i) {
    services[i].name = table[i].lpServiceName;
    services[i].main = table[i].lpServiceProc;
  }
  std::atomic<bool> done{false};
  // The watcher is born with its wake-up signal blocked, so that it stays pending for it.
  sigset_t wake, mask;
  sigemptyset(&wake);
  sigaddset(&wake, kWatchDone);
  // The thread inherits the mask in force when it is created, so kWatchDone is blocked only while
  // the watcher is created, then the old mask is restored.
  pthread_sigmask(SIG_BLOCK, &wake, &mask);
  std::thread watcher(watch_signals, std::ref(services), std::cref(done));
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  std::vector<std::thread> mains;
  for (auto& s : services) {
    // Each main gets argc 1 and an argv holding only its service name. A null main returns at
    // once.
    mains.emplace_back([&s] {
      std::vector<char> name(s.name.begin(), s.name.end());
      name.push_back('\0');
      char* args[] = {name.data(), nullptr};
      if (s.main) s.main(1, args);
      s.returned.store(true);
    });
  }
  for (auto& t : mains) t.join();
  done.store(true);
  // The watcher may be blocked in sigwaitinfo with no tick. This signal, blocked and in its wait
  // set, wakes it to see done.
  pthread_kill(watcher.native_handle(), kWatchDone);
  watcher.join();
  // Exit code 0 is noted while the process is still alive. note_exit changes the record only if it
  // names this process.
  for (auto& s : services) record_host_exit(s.name, 0);
}

bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (!table || !table[0].lpServiceName) return fail(ERROR_INVALID_PARAMETER);
  const char* started = getenv(kServiceStartEnv);
  // The variable is set only by spawn_host, so a process started any other way fails here.
  if (!started || !*started) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // Names match regardless of case; only the matching entry runs, and the call blocks until its
  // main returns.
  for (const SERVICE_TABLE_ENTRYA* e = table; e->lpServiceName; ++e) {
    if (!iequals(e->lpServiceName, started)) continue;
    // The empty second entry ends the table.
    const SERVICE_TABLE_ENTRYA one[2] = {*e, {}};
    run_service_table(one);
    return true;
  }
  return fail(ERROR_SERVICE_NOT_IN_EXE);
}

std::vector<StatusRecord> read_status_log(const std::string& name) {
  std::vector<StatusRecord> out;
  if (!valid_name(name.c_str())) return out;
  std::string text;
  if (!read_file(runtime_file(name, ".status"), text)) return out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A final line without a newline is left out; a later read picks it up once complete.
    if (nl == std::string::npos) break;  // a line still being written
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::map<std::string, std::string> f;
    if (!parse_fields(line, f)) continue;
    int64_t v[8];
    const char* keys[8] = {"pid", "type", "state", "accepted", "exit", "specific", "checkpoint", "wait"};
    bool ok = true;
    // A missing key reads as an empty string, which fails to_i64 and skips the line.
    for (int i = 0; i < 8 && ok; ++i) ok = to_i64(f[keys[i]], v[i]);
    if (!ok) continue;
    StatusRecord r;
    r.pid = v[0];
    // Values are cut to 32 bits.
    r.status.dwServiceType = uint32_t(v[1]);
    r.status.dwCurrentState = uint32_t(v[2]);
    r.status.dwControlsAccepted = uint32_t(v[3]);
    r.status.dwWin32ExitCode = uint32_t(v[4]);
    r.status.dwServiceSpecificExitCode = uint32_t(v[5]);
    r.status.dwCheckPoint = uint32_t(v[6]);
    r.status.dwWaitHint = uint32_t(v[7]);
    out.push_back(r);
  }
  return out;
}

bool read_host_record(const std::string& name, HostRecord& out) {
  if (!valid_name(name.c_str())) return false;
  return load_host(name, out);
}

void record_host_exit(const std::string& name, int exit_code) {
  if (!valid_name(name.c_str())) return;
  char state = 0;
  uint64_t start = 0;
  // The exit is matched by this process's own pid and start time, so only a record naming this
  // very process is updated.
  if (!proc_stat(getpid(), state, start)) return;
  note_exit(runtime_file(name, ".host"), getpid(), start, exit_code);
}

}  // namespace platform::scm
