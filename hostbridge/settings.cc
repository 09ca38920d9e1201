/*
 * Holds the shell settings: the autostart value in the per-user Run key, a version check of a
 * machine registry value, a path kept in an ini file under the app data folder, the shell's
 * version and the fixed site addresses. It also holds the controller's follow flags, stored in the
 * config document, and its stop request for the "va" client.
 */
#include "settings.h"

#include <cctype>
#include <cstring>

#include "loader.h"
#include "maker_hosts.h"
#include "module_version.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "text_cut.h"
#include "xml_direct.h"

namespace CLIENT {

namespace reg = platform::reg;

namespace {

const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run\\";
const char kRunValue[] = "Loader";
const char kFlashKey[] = "SOFTWARE\\Macromedia\\FlashPlayer";
// RegQueryValueEx buffers: the Run value in 520 bytes (259 UTF-16 units and a NUL), the Flash
// version in 128 (127 bytes and a NUL).
constexpr size_t kRunValueUnits = 259;
constexpr size_t kFlashValueBytes = 127;

// lstrcmpi for the paths compared here: ASCII letters fold, everything else must match.
bool EqualIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = char16_t(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = char16_t(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void SetAutoStart(bool on) {
  // The key is created when missing. If creation fails, nothing is written or deleted.
  if (!reg::key_exists(reg::HKEY_CURRENT_USER, kRunKey) &&
      !reg::create_key(reg::HKEY_CURRENT_USER, kRunKey))
    return;
  if (on) {
    // The path is cut to 259 units, the most that GetAutoStart accepts when it reads the value
    // back.
    reg::set_value(reg::HKEY_CURRENT_USER, kRunKey, kRunValue,
                   reg::Value::sz(Common::CutToUnits(platform::program_file_path(), 259)));
  } else {
    reg::delete_value(reg::HKEY_CURRENT_USER, kRunKey, kRunValue);
  }
}

bool GetAutoStart() {
  reg::Value v;
  if (!reg::get_value(reg::HKEY_CURRENT_USER, kRunKey, kRunValue, v)) return false;
  if (v.type != reg::REG_SZ && v.type != reg::REG_EXPAND_SZ) return false;
  std::u16string stored = platform::utf8_to_utf16(v.text);
  // A stored value longer than 259 units gives false, even when it starts with the program path.
  if (stored.size() > kRunValueUnits) return false;  // does not fit the buffer: the read fails
  return EqualIgnoringCase(stored, platform::utf8_to_utf16(platform::program_file_path()));
}

bool CheckFlashActivexVersion(char* out) {
  if (out == nullptr) return false;
  // The caller must supply at least 4 bytes. They are cleared first, so every false return after
  // this point leaves an empty text.
  memset(out, 0, 4);
  reg::Value v;
  if (!reg::key_exists(reg::HKEY_LOCAL_MACHINE, kFlashKey)) return false;
  if (!reg::get_value(reg::HKEY_LOCAL_MACHINE, kFlashKey, "CurrentVersion", v)) return false;
  if (v.type != reg::REG_SZ && v.type != reg::REG_EXPAND_SZ) return false;
  if (v.text.size() > kFlashValueBytes) return false;
  // The text is cut at its first NUL byte.
  const std::string text = v.text.substr(0, strnlen(v.text.c_str(), v.text.size()));
  // The buffer holds 3 characters and the terminator.
  memcpy(out, text.data(), text.size() < 3 ? text.size() : 3);
  unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  // True when the first byte is '1' or any byte value of '9' or above. So "10,0" and "9,0" pass,
  // while "8,0" and an empty text fail.
  return first >= '9' || first == '1';
}

std::string OrvoIniPath() {
  return platform::join_path(platform::app_data_folder(), "\\Orvo\\Client\\Orvo.ini");
}

void SetVAFilePath(const std::string& path) {
  platform::WritePrivateProfileString("PATH", "OrvoP2SP_path", path, OrvoIniPath());
}

std::string GetVAFilePath() {
  // Cut to 259 units, as the read buffer allowed.
  return Common::CutToUnits(
      platform::GetPrivateProfileString("PATH", "OrvoP2SP_path", "", OrvoIniPath()), 259);
}

std::string GetShellVersion() {
  Common::CModuleVersion version;
  version.LoadVersionInfo(platform::program_file_folder() + "/" +
                          platform::program_file_name("OrvoLoader.exe"));
  return version.GetStringValue();
}

std::string HelperBookUrl() { return ORVO_APP_SITE "/help/help.php"; }
std::string UserResultUrl() { return ORVO_MAIN_SITE "/feedback/feedback.php?va=orvova"; }
std::string WebSiteUrl() { return ORVO_MAIN_SITE "/"; }

// The settings of the controller.

void Loader::SetFollow(const std::string& name, bool on) {
  try {
    std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
    // Before Init or after Fini there is no document, so nothing is changed or saved.
    if (!doc_) return;
    platform::xml::Node root = XmlDirect::RootElement(*doc_);
    XmlDirect::PutText(
        XmlDirect::SelectSingleNode(*doc_, root, "/root/client/" + name + "/follow"),
        on ? "true" : "false");
    // Each change is written to disk at once; any exception from the lookup, the write or the save
    // is swallowed.
    XmlDirect::Save(*doc_, config_path_);
  } catch (...) {
  }
}

bool Loader::GetFollow(const std::string& name) const {
  try {
    std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
    if (!doc_) return false;
    platform::xml::Node root = XmlDirect::RootElement(*doc_);
    return XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root,
                                                          "/root/client/" + name + "/follow")) ==
           "true";
  } catch (...) {
    return false;
  }
}

void Loader::StopVA() {
  std::optional<uint64_t> id = GetModuleId("va");
  // A quit is sent only when the stored "va" id belongs to a client this controller started and
  // has not yet seen end.
  if (!id || !registry_.IsRunning(*id)) return;
  // The process stays listed until its watcher sees it end.
  if (std::shared_ptr<UDP::Udp_Server> s = server()) s->session().SendQuit(int64_t(*id));
}

intptr_t Loader::Open(const std::string& target) {
  platform::ShellExecuteResult r = platform::ShellExecute(target);
  // The opened process's handle goes to the reaper; the shell gets only the result value.
  reaper_.Add(r.pidfd);
  return r.result;
}

}  // namespace CLIENT
