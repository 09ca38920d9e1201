/*
 * Provides MessageBox and ShellExecute without a window system. MessageBox calls a replaceable
 * hook, guarded by a mutex, or else a default that logs the box and answers from ORVO_UI_ANSWER.
 * ShellExecute runs an executable file directly and hands anything else, addresses included, to
 * xdg-open. Spawn failures are mapped to SE_ERR codes.
 */
#include "platform/ui.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/log.h"
#include "platform/process.h"

namespace platform {
namespace {

std::mutex g_mutex;
MessageBoxHook g_hook;

const char* buttons_of(uint32_t type) {
  switch (type & 0xF) {
    case MB_OKCANCEL: return "OKCANCEL";
    case MB_YESNOCANCEL: return "YESNOCANCEL";
    case MB_YESNO: return "YESNO";
    default: return "OK";
  }
}

// Only the exact value "yes" picks the affirmative button. Any other value, or no variable at all,
// picks Cancel or No, and a plain OK box always returns IDOK.
int default_hook(const std::string& text, const std::string& caption, uint32_t type) {
  log_write(LogChannel::Debug, "MessageBox title=\"" + caption + "\" text=\"" + text +
                                   "\" buttons=" + buttons_of(type));
  const char* answer = getenv("ORVO_UI_ANSWER");
  bool yes = answer != nullptr && std::string(answer) == "yes";
  switch (type & 0xF) {
    case MB_OKCANCEL: return yes ? IDOK : IDCANCEL;
    case MB_YESNOCANCEL: return yes ? IDYES : IDCANCEL;
    case MB_YESNO: return yes ? IDYES : IDNO;
    default: return IDOK;
  }
}

// "http://...", "mailto:..." (a scheme of two or more letters, so that "C:..." is no address).
bool has_scheme(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// Any errno not listed here reads as no association.
intptr_t result_of_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return SE_ERR_FNF;
    case EACCES:
    case EPERM: return SE_ERR_ACCESSDENIED;
    case ENOMEM: return SE_ERR_OOM;
    default: return SE_ERR_NOASSOC;
  }
}

ShellExecuteResult run(const std::string& path, const std::vector<std::string>& argv) {
  ShellExecuteResult r;
  SpawnResult s = spawn_process(path, argv);
  if (s.error != 0) {
    r.result = result_of_errno(s.error);
    return r;
  }
  r.result = kShellExecuteOk;
  r.pid = s.pid;
  r.pidfd = s.pidfd;
  return r;
}

}  // namespace

void set_message_box_hook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hook = std::move(hook);
}

// The hook is copied under the lock and called outside it, so a hook can call set_message_box_hook
// without deadlocking on the mutex.
int MessageBox(const std::string& text, const std::string& caption, uint32_t type) {
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    hook = g_hook;
  }
  return hook ? hook(text, caption, type) : default_hook(text, caption, type);
}

ShellExecuteResult ShellExecute(const std::string& file) {
  ShellExecuteResult r;
  if (file.empty()) {
    r.result = SE_ERR_FNF;
    return r;
  }
  // Addresses skip the stat, so they go straight to xdg-open. A local path that does not exist
  // fails with SE_ERR_FNF. A regular file with execute permission runs itself, with its path as
  // argv[0]. Everything else, folders included, is opened with xdg-open.
  if (!has_scheme(file)) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
      r.result = SE_ERR_FNF;
      return r;
    }
    if (S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return run(file, {file});
  }
  std::string opener = find_on_path("xdg-open");
  if (opener.empty()) {
    r.result = SE_ERR_NOASSOC;
    return r;
  }
  return run(opener, {"xdg-open", file});
}

}  // namespace platform
