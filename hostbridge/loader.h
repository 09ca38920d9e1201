#pragma once
// The global controller behind the 28 exports: it owns the control server, the config document
// (loader_config.xml), the registry of started clients with their watcher threads, the reaper of
// opened programs and the statistics thread. One instance lives from the library's load to its
// unload.
//
// Threads: exports run on the shell's thread; show requests arrive on the server's I/O threads;
// watchers run on their own. The config document is guarded by one recursive mutex, never held
// while a shell callback runs or while the server is stopped and joined. Client starts run under
// it, so that a check for a running client and the registration of its start are one step.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_reaper.h"
#include "hostbridge_exports.h"
#include "platform/xml_dom.h"
#include "process_registry.h"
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

  // Clients (module_id, process start and watch).
  std::optional<uint64_t> GetModuleId(const std::string& name) const;
  void start_process(const std::string& name);
  void WatchProcess(int pidfd);
  bool IsRunning(const std::string& name) const;

  void WriteUid();
  void PostStats();

  // Update check (update_check.cc).
  bool NeedUpdate();
  void StartAutoUpdate();
  void ConfirmAutoUpdate(const std::string& path);

  // Settings kept in the config document and clients (settings.cc).
  void SetFollow(const std::string& name, bool on);
  bool GetFollow(const std::string& name) const;
  void StopVA();
  // Opens an address or a file with the desktop's handler; the started process is reaped here.
  intptr_t Open(const std::string& target);

 private:
  enum class UpdateAnswer { Newer, NotNewer, Error };
  UpdateAnswer CheckUpdate();
  void RunInit();
  // Starts the client program and, on success, registers and watches it. Call with doc_mutex_.
  bool Launch(const std::string& exe, uint16_t port, uint64_t id, bool log_line);
  void StartStatsThread();
  void JoinStatsThread();
  void StopWatchers();
  std::shared_ptr<UDP::Udp_Server> server() const;

  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  ProcessRegistry registry_;
  std::mutex watchers_mutex_;
  std::vector<Watcher> watchers_;  // finished ones are joined at the next start
  int watcher_stop_fd_ = -1;  // eventfd: readable once the controller goes
  mutable std::mutex server_mutex_;
  std::shared_ptr<UDP::Udp_Server> m_udp_server_;
  std::string config_path_;
  const std::string key_name_ = "Software\\Orvo\\OrvoLive";
  mutable std::recursive_mutex doc_mutex_;  // doc_, config_path_, client starts
  std::unique_ptr<platform::xml::Document> doc_;
  std::shared_ptr<std::thread> stats_thread_;
  bool stats_started_ = false;
  // Fini shuts the message library down; no message may be built after that.
  std::atomic<bool> protobuf_shut_down_{false};
  ChildReaper reaper_;
};

}  // namespace CLIENT
