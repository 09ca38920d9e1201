// The 28 exports of libhostbridge.so and the one controller they work on. Only these names are
// visible outside the library.
#include <string>

#include "hostbridge_exports.h"
#include "loader.h"
#include "platform/text.h"
#include "settings.h"

namespace {

// Built when the library is loaded, before any export can be called; destroyed at unload.
CLIENT::Loader g_loader;

// Texts handed back stay valid until the same export is called again.
std::u16string g_va_file_path;
std::u16string g_version;

std::string Utf8(const char16_t* text) {
  return text ? platform::utf16_to_utf8(text) : std::string();
}

}  // namespace

extern "C" {

void set_Pop_Wnd(PopWndCallback callback) { CLIENT::g_shell_callbacks.pop_wnd = callback; }
void set_Va_Status(VaStatusCallback callback) { CLIENT::g_shell_callbacks.va_status = callback; }
void set_Orvo_Balloonhint(BalloonHintCallback callback) {
  CLIENT::g_shell_callbacks.balloon_hint = callback;
}
void set_Orvo_AutoUpdate(AutoUpdateCallback callback) {
  CLIENT::g_shell_callbacks.auto_update = callback;
}

void Init(void) { g_loader.Init(); }
void Fini(void) { g_loader.Fini(); }

bool orvo_play_list(void) { return false; }

void showTV(void) { g_loader.ShowTV(); }

bool checkFlashActivexVersion(char* out) {
  try {
    return CLIENT::CheckFlashActivexVersion(out);
  } catch (...) {
    return false;
  }
}

void setAutoStart(bool on) {
  try {
    CLIENT::SetAutoStart(on);
  } catch (...) {
  }
}
bool getAutoStart(void) {
  try {
    return CLIENT::GetAutoStart();
  } catch (...) {
    return false;
  }
}

void setFollowTV(bool on) { g_loader.SetFollow("live", on); }
bool getFollowTV(void) { return g_loader.GetFollow("live"); }
void setFollowVA(bool on) { g_loader.SetFollow("va", on); }
bool getFollowVA(void) { return g_loader.GetFollow("va"); }

void setVAFilePath(const char16_t* path) {
  try {
    CLIENT::SetVAFilePath(Utf8(path));
  } catch (...) {
  }
}
const char16_t* getVAFilePath(void) {
  try {
    g_va_file_path = platform::utf8_to_utf16(CLIENT::GetVAFilePath());
  } catch (...) {
    g_va_file_path.clear();
  }
  return g_va_file_path.c_str();
}

void startVA(void) { g_loader.start_process("va"); }
void stopVA(void) {
  try {
    g_loader.StopVA();
  } catch (...) {
  }
}
void startAutoUpdate(void) { g_loader.StartAutoUpdate(); }
void confirmAutoUpdate(const char16_t* path) {
  try {
    g_loader.ConfirmAutoUpdate(Utf8(path));
  } catch (...) {
  }
}

bool getAutoUpdateIsRunning(void) { return g_loader.IsRunning("update"); }
bool getVAIsRunning(void) { return g_loader.IsRunning("va"); }
bool getTVIsRunning(void) { return g_loader.IsRunning("live"); }

intptr_t openHelperBook(void) {
  try {
    return g_loader.Open(CLIENT::HelperBookUrl());
  } catch (...) {
    return 0;
  }
}
intptr_t openUserResult(void) {
  try {
    return g_loader.Open(CLIENT::UserResultUrl());
  } catch (...) {
    return 0;
  }
}
intptr_t openWebSite(void) {
  try {
    return g_loader.Open(CLIENT::WebSiteUrl());
  } catch (...) {
    return 0;
  }
}

const char16_t* getVersion(void) {
  try {
    g_version = platform::utf8_to_utf16(CLIENT::GetShellVersion());
  } catch (...) {
    g_version.clear();
  }
  return g_version.c_str();
}

}  // extern "C"
