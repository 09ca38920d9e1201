#pragma once
// OrvoUpdateClient: one run of the updater. It opens the session with the bridge, keeps one
// updater running (the instance guard), loads "OrvoConfig.xml", hands the run to the update engine
// and, when the engine reports success, checks the version, offers the update and sends the
// statistics request.
//
// Threads: the main thread constructs, opens the session, runs StartUpdate and Release; the
// engine's worker calls the OrvoUpdateEvent operations; the client library's thread calls
// OnSessionClose. The engine and the instance guard are taken out of the client by exactly one of
// the two teardown paths (Release or OnSessionClose), each with an atomic exchange; Release waits
// until an engine that OnSessionClose took has been deleted. The session object is never freed.
#include <tinyxml.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostbridge_client.h"
#include "orvo_update.h"
#include "orvo_update_event.h"

namespace OrvoAutoUpdate {

// Makes the session object: null when it cannot.
using SessionFactory = std::function<I_Udp_Server*()>;

// "hostbridge_client.dll" (loaded by name and never unloaded) and its `create`.
I_Udp_Server* CreateLibrarySession();

class OrvoUpdateClient final : public OrvoAutoUpdateCore::OrvoUpdateEvent,
                               public ORVO_CLIENT::SessionEvent {
 public:
  struct Options {
    SessionFactory session_factory = CreateLibrarySession;
    uint32_t pause_ms = 500;  // the engine's pause after every list entry
  };

  // Takes the instance guard, makes the engine and the folders: the configuration in the user's
  // application data, the temporary folder (empty when it cannot be made) in the common one, and
  // the program's own folder.
  OrvoUpdateClient(const std::string& ip, uint16_t port, const std::string& module_id,
                   const Options& options);
  OrvoUpdateClient(const std::string& ip, uint16_t port, const std::string& module_id)
      : OrvoUpdateClient(ip, port, module_id, Options()) {}
  // Release.
  ~OrvoUpdateClient() override;
  OrvoUpdateClient(const OrvoUpdateClient&) = delete;
  OrvoUpdateClient& operator=(const OrvoUpdateClient&) = delete;

  // Throws std::runtime_error ("GetProcAddress from hostbridge_autoupdate.dll failed!",
  // "ORVO_AUTOUPDATE::I_Udp_Server Init failed!") or the module id's conversion error.
  void CreateSession();
  bool another_instance() const { return another_instance_; }

  // Loads the configuration and starts the engine's run. False when the configuration cannot be
  // read, there is no temporary folder, or the session has already ended.
  bool StartUpdate();
  // The main thread's teardown: deletes the engine (waiting for its run), closes the session,
  // releases the guard. Idempotent.
  void Release();

  bool holds_engine() const { return engine_.load() != nullptr; }
  const std::string& temp_folder() const { return temp_folder_; }
  const std::string& config_path() const { return config_path_; }
  const std::string& program_folder() const { return program_folder_; }

  // OrvoUpdateEvent
  void OnDownloadStart(const std::string&, float) override {}
  void OnDownloadProgress(const std::string&, float, float) override {}
  void OnUpdateFinished(bool ok) override;
  // ORVO_CLIENT::SessionEvent
  void OnSessionClose() override;
  void OnShowHide() override {}
  void OnParsedXml(const ORVO_CLIENT::ParsedXmlRecord*) override {}

 private:
  void ReleaseGuard();
  void CloseSession();

  uint32_t start_tick_ = 0;
  const uint16_t port_;
  const std::string ip_;
  const std::string module_id_;
  TiXmlDocument config_;
  std::string config_path_;
  std::string temp_folder_;
  std::string program_folder_;
  std::vector<std::string> list_paths_;
  bool another_instance_ = false;
  std::atomic<int> guard_fd_{-1};
  SessionFactory session_factory_;
  std::atomic<I_Udp_Server*> session_{nullptr};
  std::atomic<OrvoAutoUpdateCore::OrvoUpdate*> engine_{nullptr};
  // The engine as its own worker sees it (valid while the worker runs).
  OrvoAutoUpdateCore::OrvoUpdate* run_engine_ = nullptr;
  std::atomic<bool> session_closing_{false};
  std::atomic<bool> released_{false};
  std::mutex close_mutex_;
  std::condition_variable close_cv_;
  int engines_being_deleted_ = 0;
};

}  // namespace OrvoAutoUpdate
