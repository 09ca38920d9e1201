// The 28 exports of libhostbridge.so and the one controller they work on. Only these names are
// visible outside the library.
#include <cstring>
#include <string>

#include "hostbridge_exports.h"
#include "loader.h"

namespace {

// Built when the library is loaded, before any export can be called; destroyed at unload.
CLIENT::Loader g_loader;

// Texts handed back stay valid until the same export is called again.
std::u16string g_va_file_path;
std::u16string g_version;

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

// The settings, page and update exports answer "no" until they are built.
bool checkFlashActivexVersion(char* out) {
  if (out) std::memset(out, 0, 4);
  return false;
}
void setAutoStart(bool) {}
bool getAutoStart(void) { return false; }
void setFollowTV(bool) {}
bool getFollowTV(void) { return false; }
void setFollowVA(bool) {}
bool getFollowVA(void) { return false; }
void setVAFilePath(const char16_t*) {}
const char16_t* getVAFilePath(void) {
  g_va_file_path.clear();
  return g_va_file_path.c_str();
}
void startVA(void) {}
void stopVA(void) {}
void startAutoUpdate(void) {}
void confirmAutoUpdate(const char16_t*) {}
bool getAutoUpdateIsRunning(void) { return false; }
bool getVAIsRunning(void) { return false; }
bool getTVIsRunning(void) { return false; }
intptr_t openHelperBook(void) { return 0; }
intptr_t openUserResult(void) { return 0; }
intptr_t openWebSite(void) { return 0; }
const char16_t* getVersion(void) {
  g_version.clear();
  return g_version.c_str();
}

}  // extern "C"
