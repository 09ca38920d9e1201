#pragma once
// The shell bridge (libhostbridge.so) as the player shell sees it: 28 plain functions with
// unmangled names, the four callback types and the records the callbacks receive.
//
// Calling order: the four setters, then Init once, then any other export, and Fini before the
// library is unloaded. Callbacks run on the bridge's I/O threads; each record lives only for the
// duration of the call. Wide texts are UTF-16 (char16_t), zero-terminated.
#include <cstddef>
#include <cstdint>

#define HOSTBRIDGE_API __attribute__((visibility("default")))

// Records handed to the callbacks are byte images: little-endian fields at fixed offsets, texts as
// UTF-16LE units. Read them with memcpy or byte by byte; the AutoUpdateInfo texts start at odd
// offsets.
constexpr size_t kRecordTextUnits = 1024;  // every text field: 1023 units and the terminator

// VaStatusInfo, 52 bytes, fields aligned to 4 bytes.
constexpr size_t kVaStatusInfoSize = 52;
constexpr size_t kVaHttpDownloadSpeed = 0;     // f32
constexpr size_t kVaHttpAcceleratorCount = 4;  // u32
constexpr size_t kVaP2pDownloadSpeed = 8;      // f32
constexpr size_t kVaP2pUploadSpeed = 12;       // f32
constexpr size_t kVaP2pDownloadCount = 16;     // u32
constexpr size_t kVaP2pUploadCount = 20;       // u32
constexpr size_t kVaP2pBackupCount = 24;       // u32
constexpr size_t kVaTotalFilelength = 28;      // u64
constexpr size_t kVaTotalDownloaded = 36;      // u64
constexpr size_t kVaTotalNotDownloaded = 44;   // u64

// BalloonHintInfo, 4096 bytes: two texts of 1024 units.
constexpr size_t kBalloonHintInfoSize = 4096;
constexpr size_t kBalloonTitle = 0;
constexpr size_t kBalloonContent = 2048;

// AutoUpdateInfo, 6145 bytes, packed: one byte, then three texts of 1024 units.
constexpr size_t kAutoUpdateInfoSize = 6145;
constexpr size_t kAutoUpdateMandatory = 0;  // 0 or 1
constexpr size_t kAutoUpdateVersion = 1;
constexpr size_t kAutoUpdateDescription = 2049;
constexpr size_t kAutoUpdateExe = 4097;

struct VaStatusInfo {
  unsigned char bytes[kVaStatusInfoSize];
};
struct BalloonHintInfo {
  unsigned char bytes[kBalloonHintInfoSize];
};
struct AutoUpdateInfo {
  unsigned char bytes[kAutoUpdateInfoSize];
};
static_assert(sizeof(VaStatusInfo) == 52 && sizeof(BalloonHintInfo) == 4096 &&
                  sizeof(AutoUpdateInfo) == 6145,
              "record sizes are part of the shell's interface");

extern "C" {

// The popup url is a text of at most 1023 units in a 1024-unit buffer.
typedef void (*PopWndCallback)(const char16_t* url);
typedef void (*VaStatusCallback)(const VaStatusInfo* info);
typedef void (*BalloonHintCallback)(const BalloonHintInfo* info);
typedef void (*AutoUpdateCallback)(const AutoUpdateInfo* info);

HOSTBRIDGE_API void set_Pop_Wnd(PopWndCallback callback);
HOSTBRIDGE_API void set_Va_Status(VaStatusCallback callback);
HOSTBRIDGE_API void set_Orvo_Balloonhint(BalloonHintCallback callback);
HOSTBRIDGE_API void set_Orvo_AutoUpdate(AutoUpdateCallback callback);

HOSTBRIDGE_API void Init(void);
HOSTBRIDGE_API void Fini(void);

HOSTBRIDGE_API bool orvo_play_list(void);
HOSTBRIDGE_API void showTV(void);
// `out` is the caller's buffer of 4 bytes.
HOSTBRIDGE_API bool checkFlashActivexVersion(char* out);

HOSTBRIDGE_API void setAutoStart(bool on);
HOSTBRIDGE_API bool getAutoStart(void);
HOSTBRIDGE_API void setFollowTV(bool on);
HOSTBRIDGE_API bool getFollowTV(void);
HOSTBRIDGE_API void setFollowVA(bool on);
HOSTBRIDGE_API bool getFollowVA(void);
HOSTBRIDGE_API void setVAFilePath(const char16_t* path);
// The text stays valid until the same export is called again.
HOSTBRIDGE_API const char16_t* getVAFilePath(void);

HOSTBRIDGE_API void startVA(void);
HOSTBRIDGE_API void stopVA(void);
HOSTBRIDGE_API void startAutoUpdate(void);
HOSTBRIDGE_API void confirmAutoUpdate(const char16_t* installer_path);

HOSTBRIDGE_API bool getAutoUpdateIsRunning(void);
HOSTBRIDGE_API bool getVAIsRunning(void);
HOSTBRIDGE_API bool getTVIsRunning(void);

// The launch result: greater than 32 on success.
HOSTBRIDGE_API intptr_t openHelperBook(void);
HOSTBRIDGE_API intptr_t openUserResult(void);
HOSTBRIDGE_API intptr_t openWebSite(void);

// The text stays valid until the same export is called again.
HOSTBRIDGE_API const char16_t* getVersion(void);

}  // extern "C"
