#pragma once
// What the system showed or opened on the desktop: message boxes and ShellExecute.
//
// Message boxes go through one replaceable hook. The default hook writes one line to the log sink
// (debug channel),
//   MessageBox title="<caption>" text="<text>" buttons=<OK|OKCANCEL|YESNO|YESNOCANCEL>
// and answers from $ORVO_UI_ANSWER: "yes" is IDYES (IDOK for OK boxes), anything else "no": IDNO
// (IDCANCEL, or IDOK for a box that has only OK).
//
// ShellExecute "open" runs an executable file directly (argv [path]) and hands everything else,
// addresses and documents, to xdg-open found on $PATH.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_OKCANCEL = 0x1;
constexpr uint32_t MB_YESNOCANCEL = 0x3;
constexpr uint32_t MB_YESNO = 0x4;
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONINFORMATION = 0x40;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// (text, caption, type) -> the button pressed.
using MessageBoxHook = std::function<int(const std::string&, const std::string&, uint32_t)>;

// Replaces the hook for the process; an empty function restores the default.
void set_message_box_hook(MessageBoxHook hook);
int MessageBox(const std::string& text, const std::string& caption, uint32_t type);

// ShellExecute's results of 32 and below.
constexpr intptr_t SE_ERR_FNF = 2;
constexpr intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr intptr_t SE_ERR_OOM = 8;
constexpr intptr_t SE_ERR_NOASSOC = 31;
// What a successful launch answers (any value above 32 means success).
constexpr intptr_t kShellExecuteOk = 42;

struct ShellExecuteResult {
  intptr_t result = SE_ERR_NOASSOC;
  pid_t pid = -1;
  int pidfd = -1;  // the started process (program or xdg-open); the caller reaps it
};

// Opens `file` with the verb "open": an address with a scheme ("http://...") or a file that is
// not an executable regular file goes to xdg-open <file>; an executable file is run as
// [file]. A path that does not exist gives SE_ERR_FNF, no xdg-open on $PATH SE_ERR_NOASSOC.
ShellExecuteResult ShellExecute(const std::string& file);

}  // namespace platform
