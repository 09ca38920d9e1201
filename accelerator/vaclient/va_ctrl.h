#pragma once
// COrvoVACtrl: the host's controller. It owns the session with the bridge and turns the pace
// controller's update calls into tips and status records.
//
// Threads: the main thread opens and closes the session; the engine's timer thread calls update;
// the client library's thread calls the SessionEvent operations. The session is taken out under
// session_mutex_, which update holds around its send, so nothing is sent through a destroyed
// session or an unloaded library.
#include <atomic>
#include <mutex>
#include <string>

#include "command_line.h"
#include "hostbridge_client.h"
#include "message_queue.h"
#include "speed_up.h"

class DataVault;

namespace vaclient {

// The tips, in GBK as the bridge expects them: "奥沃网提示您", "开始加速了！", "加速到最大值了！".
extern const char kTipTitle[];
extern const char kTipStarted[];
extern const char kTipMaximum[];

// Where a session object comes from: libhostbridge_client.so, or a test's stand-in.
struct SessionLibrary {
  void* handle = nullptr;  // unloaded after destroy, when not null
  hostbridge_client_create_fn create = nullptr;
  hostbridge_client_destroy_fn destroy = nullptr;
};

class COrvoVACtrl final : public IUpdateView, public ORVO_CLIENT::SessionEvent {
 public:
  // `records` and `queue` outlive the controller.
  COrvoVACtrl(DataVault* records, MessageQueue* queue);
  COrvoVACtrl(const COrvoVACtrl&) = delete;
  COrvoVACtrl& operator=(const COrvoVACtrl&) = delete;

  // False for a failed session ("create protobuf fail..." is logged): no session is kept, the
  // object is destroyed and the library unloaded.
  bool open_session(const CommandLineValues& values, const SessionLibrary& library);
  // Message 2025: destroys the session and unloads its library, once.
  void close_session();
  bool has_session() const { return session_.load() != nullptr; }

  void update(int type) override;
  void OnSessionClose() override;
  void OnShowHide() override {}
  void OnParsedXml(const ORVO_CLIENT::ParsedXmlRecord*) override {}

 private:
  void release(I_Udp_Server* session);

  DataVault* records_;
  MessageQueue* queue_;
  CommandLineValues values_;  // service_ip must live while the session does
  SessionLibrary library_;
  std::mutex session_mutex_;
  std::atomic<I_Udp_Server*> session_{nullptr};
};

}  // namespace vaclient
