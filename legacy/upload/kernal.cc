/*
 * Runs one upload at a time on a worker thread, behind the IFtpImpl calls. The setters store
 * settings on the object; StartUpload checks the paths and name, copies each setting into a Job
 * and starts worker_main, which runs run_upload and then clears running_. run_upload opens the
 * socket, builds the task chain, pumps rounds with the stop flag until one returns nonzero,
 * reports the end, and gives its chain back before closing the socket. api_mutex_ serialises the
 * caller's start, stop and release, while mutex_ guards the flags shared with the worker; calls
 * made on the worker thread itself only set stop_, since joining there would wait on itself.
 */
#include "kernal.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/text.h"

namespace {

using namespace upload;

// Null is read as the empty text, so the public calls accept null strings.
std::u16string text_of(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// True for text made only of digits and dots; such a host goes straight to inet_addr without a
// look-up.
bool digits_and_dots(const std::u16string& s) {
  for (char16_t c : s)
    if (c != u'.' && (c < u'0' || c > u'9')) return false;
  return true;
}

// A link (the shortcut of this platform) is followed to its target; a path that does not lead
// anywhere is kept as given, and opening it fails later with code 1.
std::u16string resolve_local(const std::u16string& given) {
  const std::string path = platform::utf16_to_utf8(given);
  char resolved[PATH_MAX];
  // realpath fails on an empty path or a missing file; either way the given text comes back
  // unchanged.
  if (!path.empty() && realpath(path.c_str(), resolved)) return platform::utf8_to_utf16(resolved);
  return given;
}

void debug_path(const char* format, const std::u16string& path) {
  // Logs one path, converted to UTF-8, through a printf-style format with a single %s.
  platform::debug_printf(format, platform::utf16_to_utf8(path).c_str());
}

}  // namespace

CKernal::CKernal() : resolver_(&CKernal::resolve_host) {}

CKernal::~CKernal() = default;

// Asks for IPv4 datagram addresses and formats only the first entry; found is freed whether or not
// inet_ntop succeeds, and dotted is left untouched unless it does.
bool CKernal::resolve_host(const std::string& host, std::string& dotted) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  char text[INET_ADDRSTRLEN];
  bool ok = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  if (ok) dotted = text;
  return ok;
}

void CKernal::SetServer(const char16_t* host, int port) {
  // Everything is cleared first, so each early return leaves no server; has_server_ becomes true
  // only after server_ and host_text_ are filled.
  port_ = port;
  has_server_ = false;
  host_text_.clear();
  const std::u16string given = text_of(host);
  // No host is no server: 0.0.0.0 would reach this very machine.
  if (given.empty()) return;
  std::string dotted;
  // Example: "1.2" skips the resolver, while "localhost" goes through resolver_, which the
  // constructor sets to resolve_host and tests can replace.
  if (digits_and_dots(given))
    dotted = platform::utf16_to_utf8(given);
  else if (!resolver_ || !resolver_(platform::utf16_to_utf8(given), dotted))
    return;
  server_ = sockaddr_in{};
  server_.sin_family = AF_INET;
  // The port is cut to 16 bits: 65537 becomes port 1.
  server_.sin_port = htons(uint16_t(port));
  // inet_addr reads "1.2" as 1.0.0.2 and gives 255.255.255.255 for what it cannot read.
  server_.sin_addr.s_addr = inet_addr(dotted.c_str());
  // For a resolved name host_text_ holds the address found, not the name.
  host_text_ = platform::utf8_to_utf16(dotted);
  has_server_ = true;
}

void CKernal::SetStrings(const char16_t* a, const char16_t* b) {
  // Each text is cut to at most 99 UTF-16 units.
  string_b_ = text_of(b).substr(0, 99);
  string_a_ = text_of(a).substr(0, 99);
}

void CKernal::Reserved(void*) {}

void CKernal::SetSink(IUploadSink* sink) { sink_ = sink; }

void CKernal::SetParam(int value) { param_ = value; }

void CKernal::set_timing(uint32_t resend_age_ms, uint32_t silence_limit_ms) {
  resend_age_ms_ = resend_age_ms;
  silence_limit_ms_ = silence_limit_ms;
}

// Example: in "dir/a.b.flv" the last slash is at 3 and the last dot at 7, so base becomes
// "dir/a.b" and the result "dir/a.b.done"; in "up.v2/movie" the dot lies before the segment start
// and is kept.
std::u16string CKernal::done_marker_path(std::u16string_view remote) {
  const size_t slash = remote.find_last_of(u"/\\");
  const size_t segment = slash == std::u16string_view::npos ? 0 : slash + 1;
  const size_t dot = remote.rfind(u'.');
  std::u16string base(remote);
  if (dot != std::u16string_view::npos && dot >= segment) base.resize(dot);
  return base + u".done";
}

// Returns the worker's thread object as an opaque handle, or null when called from the worker
// thread, while an upload has not yet reached its report, when a path or the name is too long, or
// when the thread cannot start.
void* CKernal::StartUpload(const char16_t* name, const char16_t* local_path, const char16_t* remote_path,
                           int value) {
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (on_worker_thread()) return nullptr;  // a callback cannot wait for its own thread
    }
    // The on_worker_thread check comes before api_mutex_: a callback arriving while StopUpload or
    // Release holds api_mutex_ and joins its thread would otherwise wait forever.
    std::lock_guard<std::mutex> api(api_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A second worker would share the pools with the first, which frees them when stopped.
      if (running_ && !ending_) return nullptr;
    }
    // A worker that has reached its report is joined before worker_ is replaced; assigning to a
    // joinable std::thread terminates the process.
    if (worker_.joinable()) worker_.join();

    const std::u16string given = text_of(local_path);
    Job job;
    UploadContext& cx = job.cx;
    // Links are followed before the length checks, so the limit applies to the resolved path.
    cx.local_path = resolve_local(given);
    cx.remote_path = text_of(remote_path);
    cx.done_path = done_marker_path(cx.remote_path);
    // The name is cut to 1024 units before its GBK byte length is checked: an overlong name is
    // cut, one too wide for the packet is refused.
    cx.name = text_of(name).substr(0, kMaxNameUnits);
    // The fields and the packets have room for no more.
    if (cx.local_path.size() > kMaxPathUnits || cx.remote_path.size() > kMaxPathUnits ||
        cx.done_path.size() > kMaxPathUnits || platform::utf16_to_gbk(cx.name).size() > upload::kMaxNameBytes)
      return nullptr;
    debug_path("本地文件 = %s\r\n", given);
    debug_path("remote file = %s\r\n", cx.remote_path);
    debug_path("local  file = %s\r\n", cx.local_path);
    debug_path("done file = %s\r\n", cx.done_path);

    local_path_ = cx.local_path;
    remote_path_ = cx.remote_path;
    done_path_ = cx.done_path;
    value_ = value;
    cx.sink = sink_;
    cx.server = server_;
    cx.resend_age_ms = resend_age_ms_;
    cx.silence_limit_ms = silence_limit_ms_;
    job.has_server = has_server_;

    // mutex_ stays held until worker_id_ is recorded, so a callback from the new worker calling
    // StopUpload or Release waits for the lock and is then recognised by on_worker_thread.
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = cx.name;
    stop_ = 0;
    running_ = true;
    ending_ = false;
    try {
      worker_ = std::thread(&CKernal::worker_main, this, std::move(job));
    } catch (...) {
      // running_ is reset so a later StartUpload is not refused.
      running_ = false;
      return nullptr;
    }
    worker_id_ = worker_.get_id();
    return &worker_;
  } catch (...) {
    return nullptr;
  }
}

// Returns 0 when the name, cut the same way, matches the current upload's, else 1. From a sink
// callback it only sets stop_; from another thread it joins the worker, so the end is reported
// before it returns.
int CKernal::StopUpload(const char16_t* name) {
  try {
    const std::u16string wanted = text_of(name).substr(0, kMaxNameUnits);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (on_worker_thread()) {
        if (wanted != name_) return 1;
        stop_ = 1;  // the worker ends after this round
        return 0;
      }
    }
    std::lock_guard<std::mutex> api(api_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (wanted != name_) return 1;
    }
    stop_worker();
    return 0;
  } catch (...) {
    return 1;
  }
}

// From a caller's thread it stops and joins any worker, then deletes the object; nothing may use
// it afterwards.
void CKernal::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_worker_thread()) {
      release_pending_ = true;  // the worker deletes the object when it ends
      stop_ = 1;
      return;
    }
  }
  {
    std::lock_guard<std::mutex> api(api_mutex_);
    stop_worker();
  }
  // The inner scope releases api_mutex_ first, because it is a member of the object being deleted.
  delete this;
}

// Pools are emptied only after join, because the worker gives its chain back at the end of
// run_upload; stop_ is cleared so the next upload starts unstopped.
void CKernal::stop_worker() {
  if (!worker_.joinable()) return;
  stop_ = 1;
  worker_.join();
  {
    std::lock_guard<CThreadLock> lock(packets_.lock());
    packets_.move_all_free();
    packets_.free_all();
  }
  {
    std::lock_guard<CThreadLock> lock(tasks_.lock());
    tasks_.move_all_free();
    tasks_.free_all();
  }
  stop_ = 0;
}

// job is moved in, so the worker never reads the object's settings.
void CKernal::worker_main(Job job) {
  try {
    run_upload(job);
  } catch (...) {
    // Out of memory inside the worker: the upload simply ends.
  }
  bool self_delete;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    self_delete = release_pending_;
    // After Release from a callback no thread is left to join this one, and destroying a joinable
    // worker_ in the delete below would terminate the process.
    if (self_delete) worker_.detach();
  }
  if (self_delete) delete this;
}

// No server, a socket that fails to open or a chain that cannot be built all end as kNetworkLost.
void CKernal::run_upload(Job& job) {
  UploadContext& cx = job.cx;
  cx.packets = &packets_;
  cx.tasks = &tasks_;

  bool started = false;
  if (job.has_server) cx.socket = open_upload_socket();
  if (cx.socket >= 0) started = build_task_chain(cx);
  if (!started) {
    cx.failed = true;
    cx.failure_code = kNetworkLost;
    cx.failure_text = kNetworkLostText;
  } else {
    while (pump_round(cx, stop_) == 0) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here StartUpload accepts a new upload, joining this thread first, which still gives its
    // chain back.
    ending_ = true;
  }
  try {
    // running_ is cleared only after release_chain, so running() stays true until every item is
    // back.
    report_end(cx);
  } catch (...) {
    // The caller's sink threw: the upload still gives back what it holds.
  }
  release_chain(cx);
  if (cx.socket >= 0) close(cx.socket);
}
