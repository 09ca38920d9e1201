#pragma once
// The global controller behind the 28 exports: it owns the control server, the config document
// (loader_config.xml), the registry of started clients and the statistics thread. One instance
// lives from the library's load to its unload.
//
// Threads: exports run on the shell's thread; show requests arrive on the server's I/O threads.
// The config document is guarded by one recursive mutex, never held while a shell callback runs
// or while the server is stopped and joined.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hostbridge_exports.h"
#include "platform/xml_dom.h"
#include "session_event.h"
#include "udp_server.h"

namespace CLIENT {

// The shell's callbacks as the setters stored them; Init copies them into the session.
struct ShellCallbacks {
  PopWndCallback pop_wnd = nullptr;
  VaStatusCallback va_status = nullptr;
  BalloonHintCallback balloon_hint = nullptr;
  AutoUpdateCallback auto_update = nullptr;
};
extern ShellCallbacks g_shell_callbacks;

// The port text of loader_config.xml: leading white space, an optional sign, then the leading
// digits (none: 0), taken modulo 65536 ("-1" is 65535).
uint16_t PortFromText(const std::string& text);

// The client programs the bridge started and that still run, by process handle.
class ProcessRegistry {
 public:
  bool IsRunning(uint64_t id) const;
  void TerminateAll();

 private:
  mutable std::mutex mutex_;
  // Nothing launches clients yet, so this stays empty.
  std::unordered_map<int, uint64_t> processes_{11};
};

class Loader : public SESSION::SessionEvent {
 public:
  Loader();
  ~Loader() override;
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Each ends quietly at the first step that fails.
  void Init();
  void Fini();
  void ShowTV();
  // Slot 0 of SessionEvent: a client asked for the live client.
  void ShowRequest() override;

  void start_process(const std::string& name);
  void WriteUid();
  bool NeedUpdate();
  void PostStats();

 private:
  void RunInit();
  void StartStatsThread();
  void JoinStatsThread();
  std::shared_ptr<UDP::Udp_Server> server() const;

  ProcessRegistry registry_;
  std::vector<std::shared_ptr<std::thread>> watchers_;
  mutable std::mutex server_mutex_;
  std::shared_ptr<UDP::Udp_Server> m_udp_server_;
  std::string config_path_;
  const std::string key_name_ = "Software\\Orvo\\OrvoLive";
  mutable std::recursive_mutex doc_mutex_;  // doc_, config_path_
  std::unique_ptr<platform::xml::Document> doc_;
  std::shared_ptr<std::thread> stats_thread_;
  bool stats_started_ = false;
  // Fini shuts the message library down; no message may be built after that.
  std::atomic<bool> protobuf_shut_down_{false};
};

}  // namespace CLIENT
