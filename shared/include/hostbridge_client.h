#pragma once
// The bridge client library (libhostbridge_client.so) as its callers see it: the session object
// `I_Udp_Server`, the event sink the caller implements, and the records handed to the sends.
// Made by the export `create`, freed by `destroy` (spelled so here; other libraries say "destory").
#include <cstddef>
#include <cstdint>
#include <string>

namespace ORVO_CLIENT {

// What a parameter relayed by the bridge carries. Valid only for the duration of the call.
struct ParsedXmlRecord {
  int32_t param_type;
  std::string file_path;  // 8-bit text, as received
};

// Implemented by the caller; called on the library's own receive thread.
class SessionEvent {
 public:
  // The bridge ended the session: the caller closes the session and exits.
  virtual void OnSessionClose() = 0;
  virtual void OnShowHide() = 0;
  virtual void OnParsedXml(const ParsedXmlRecord* record) = 0;

 protected:
  ~SessionEvent() = default;
};

}  // namespace ORVO_CLIENT

// Passed to Init. The caller zeroes it first; `service_ip` stays valid while the session exists.
struct SessionInitRecord {
  ORVO_CLIENT::SessionEvent* event_sink;
  const char* service_ip;
  uint16_t service_port;
  uint64_t module_id;
  int32_t process_id;  // the updater passes 0
};

// The summed download status, grouped by type (the message carries it in another order).
#pragma pack(push, 4)
struct VaStatusRecord {
  float http_download_speed;
  float p2p_download_speed;
  float p2p_upload_speed;
  uint32_t http_accelerator_count;
  uint32_t p2p_download_count;
  uint32_t p2p_upload_count;
  uint32_t p2p_backup_count;
  uint64_t total_filelength;
  uint64_t total_downloaded;
  uint64_t total_not_download_filelength;
};
#pragma pack(pop)
static_assert(sizeof(VaStatusRecord) == 52, "VaStatusRecord is 52 bytes");
static_assert(offsetof(VaStatusRecord, p2p_download_speed) == 4 &&
                  offsetof(VaStatusRecord, http_accelerator_count) == 12 &&
                  offsetof(VaStatusRecord, total_filelength) == 28 &&
                  offsetof(VaStatusRecord, total_not_download_filelength) == 44,
              "VaStatusRecord layout");

// Texts in GBK.
struct BalloonHintRecord {
  std::string title;
  std::string content;
};

// An update offer; texts in the ANSI code page.
struct AutoUpdateStatusRecord {
  bool mandatory;
  std::string version;
  std::string description;
  std::string exe_name;  // full path of the prepared installer
};

// The session with the bridge. Sends never block and never wait for a reply; after Close every
// send returns false and no callback is made.
class I_Udp_Server {
 public:
  virtual bool Init(const SessionInitRecord* record) = 0;
  virtual bool SendPopupWindow(const char* url) = 0;
  virtual bool SendVaStatus(const VaStatusRecord* record) = 0;
  virtual bool SendBalloonHint(const BalloonHintRecord* record) = 0;
  virtual bool SendAutoUpdateStatus(const AutoUpdateStatusRecord* record) = 0;
  virtual void Close() = 0;

 protected:
  ~I_Udp_Server() = default;
};

// The exports: `create` (I_Udp_Server** out: a new object, or null) and `destroy` (closes the
// session if needed and frees the object; null does nothing).
using hostbridge_client_create_fn = void (*)(I_Udp_Server**);
using hostbridge_client_destroy_fn = void (*)(I_Udp_Server*);
