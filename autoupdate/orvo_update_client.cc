/*
 * Implements one run of the updater client. The constructor takes the instance lock file, makes
 * the engine and works out the configuration, program and temporary folders. CreateSession builds
 * the bridge session through the factory with this client as its event sink, and StartUpdate loads
 * the configuration and starts the engine's run; the engine's OnUpdateFinished then offers the
 * update and sends statistics. StartUpdate, OnSessionClose and Release each take the engine out of
 * an atomic with exchange, so at most one of them holds it, and a counter under close_mutex_ lets
 * Release wait while OnSessionClose deletes one.
 */
#include "orvo_update_client.h"

#include <filesystem>
#include <stdexcept>

#include "installer_offer.h"
#include "module_id_text.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/log.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "stats_request.h"
#include "update_xml.h"
#include "version_check.h"

namespace OrvoAutoUpdate {

// Returns null when the library or its "create" cannot be found; CreateSession turns that null
// into an exception.
I_Udp_Server* CreateLibrarySession() {
  std::string error;
  void* library = platform::load_library("hostbridge_client.dll", &error);
  if (!library) {
    platform::debug_printf("hostbridge_client not loaded: %s\n", error.c_str());
    return nullptr;
  }
  auto create =
      reinterpret_cast<hostbridge_client_create_fn>(platform::get_proc(library, "create"));
  I_Udp_Server* session = nullptr;
  if (create) create(&session);
  return session;
}

OrvoUpdateClient::OrvoUpdateClient(const std::string& ip, uint16_t port,
                                   const std::string& module_id, const Options& options)
    : port_(port), ip_(ip), module_id_(module_id), session_factory_(options.session_factory) {
  int fd = -1;
  platform::NamedMutexResult guard =
      platform::create_named_mutex("Orvo Auto Update Client Mutex", &fd);
  // A lock file that cannot be made means no guard: the run goes on.
  if (guard == platform::NamedMutexResult::AlreadyExists) another_instance_ = true;
  guard_fd_ = fd;

  // run_engine_ keeps the pointer for OnUpdateFinished, because engine_ is null while StartUpdate
  // holds it.
  run_engine_ = new OrvoAutoUpdateCore::OrvoUpdate(this, options.pause_ms);
  engine_ = run_engine_;

  config_path_ = platform::join_path(platform::app_data_folder(), "\\Orvo\\Client\\OrvoConfig.xml");
  program_folder_ = platform::program_file_folder() + "/";
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::absolute(
      platform::join_path(platform::common_app_data_folder(), "\\Orvo\\Temp"), ec);
  // temp_folder_ stays empty unless the absolute path resolves, is created and is a folder;
  // StartUpdate refuses to run then.
  if (!ec && platform::create_folders(temp.string()) && std::filesystem::is_directory(temp, ec))
    temp_folder_ = temp.string();

  // The engine walks these list paths in this order.
  list_paths_ = {"/root/client/common", "/root/client/orvolive/filelist",
                 "/root/client/va/filelist"};
}

OrvoUpdateClient::~OrvoUpdateClient() { Release(); }

void OrvoUpdateClient::CreateSession() {
  I_Udp_Server* session = session_factory_ ? session_factory_() : nullptr;
  if (session == nullptr)
    throw std::runtime_error("GetProcAddress from hostbridge_autoupdate.dll failed!");
  // Stored before Init, so a failing Init or module id still leaves the session for CloseSession
  // to close.
  session_ = session;
  // The session keeps a pointer to the address text: it lives as long as the process.
  static const std::string ip_text = ip_;
  SessionInitRecord record{};
  record.event_sink = static_cast<ORVO_CLIENT::SessionEvent*>(this);
  record.service_ip = ip_text.c_str();
  record.service_port = port_;
  // Throws on bad text (out of range or not a plain decimal), which leaves Init uncalled.
  record.module_id = CLIENT::ParseModuleId(module_id_);
  record.process_id = 0;
  if (!session->Init(&record))
    throw std::runtime_error("ORVO_AUTOUPDATE::I_Udp_Server Init failed!");
}

bool OrvoUpdateClient::StartUpdate() {
  if (!OrvoAutoUpdateCore::LoadXmlDocument(config_path_, config_)) {
    platform::debug_printf("load xml file \"%s\" failed!\r\n", config_path_.c_str());
    return false;
  }
  platform::debug_printf("load xml file \"%s\" successfully!\r\n", config_path_.c_str());
  // Without it every path would start at the root folder.
  if (temp_folder_.empty()) {
    platform::debug_printf("no temporary folder, no update!\r\n");
    return false;
  }
  platform::debug_printf("Start download update file to %s\r\n", temp_folder_.c_str());
  start_tick_ = platform::GetTickCount();
  const std::string url = OrvoAutoUpdateCore::GetValue(config_, "/root/web_xml_url");

  // Borrowed for the hand-over: a session end meanwhile finds no engine and leaves it to us.
  OrvoAutoUpdateCore::OrvoUpdate* engine = engine_.exchange(nullptr);
  // Null means OnSessionClose has already taken the engine.
  if (engine == nullptr) return false;
  engine->StartUpdate(url, list_paths_, temp_folder_, program_folder_);
  engine_ = engine;
  // session_closing_ is read only after the engine is back: a close that ran during the hand-over
  // found no engine, so this thread cancels and deletes it.
  if (session_closing_ && (engine = engine_.exchange(nullptr)) != nullptr) {
    engine->Cancel();
    delete engine;
  }
  return true;
}

void OrvoUpdateClient::OnUpdateFinished(bool ok) {
  // A failed run offers nothing and sends no statistics.
  if (!ok) return;
  platform::debug_printf("send a xml package to loader, notify some update are available!\r\n");
  VersionCheck check = CheckVersion(program_folder_, config_path_);
  // run_engine_, not engine_: StartUpdate may hold engine_ as null while the worker is already
  // here.
  OrvoAutoUpdateCore::OrvoUpdate* engine = run_engine_;
  OfferUpdate(session_.load(), check, temp_folder_,
              [engine](const std::string& name, const std::string& digest) {
                return engine->Vouches(name, digest);
              });
  // Unsigned subtraction still gives the elapsed ticks when the counter wrapped in between.
  SendStats(OrvoAutoUpdateCore::GetValue(config_, "/root/stats_xml_url"),
            platform::GetTickCount() - start_tick_);
}

void OrvoUpdateClient::OnSessionClose() {
  platform::debug_printf("the lodaer notify update to exit\r\n");
  // Set before taking the engine so that StartUpdate's check after its hand-over sees it.
  session_closing_ = true;
  OrvoAutoUpdateCore::OrvoUpdate* engine;
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    engine = engine_.exchange(nullptr);
    // Counted under the lock so that Release waits for this delete rather than closing meanwhile.
    if (engine) ++engines_being_deleted_;
  }
  if (engine) {
    engine->Cancel();
    // Deleting the engine waits for its worker to end.
    delete engine;
    std::lock_guard<std::mutex> lock(close_mutex_);
    --engines_being_deleted_;
    close_cv_.notify_all();
  }
  ReleaseGuard();
  CloseSession();
  platform::debug_printf("I exit successfully!\r\n");
}

void OrvoUpdateClient::Release() {
  if (released_.exchange(true)) return;
  // Deleting the engine joins its worker, so the run ends before the session closes.
  if (OrvoAutoUpdateCore::OrvoUpdate* engine = engine_.exchange(nullptr)) {
    delete engine;
  } else {
    std::unique_lock<std::mutex> lock(close_mutex_);
    // With no engine left, waits until one taken by OnSessionClose is gone; with a count of 0 it
    // returns at once.
    close_cv_.wait(lock, [this] { return engines_being_deleted_ == 0; });
  }
  CloseSession();
  ReleaseGuard();
  platform::debug_printf("OrvoUpdate have finished its task, now he is released!\r\n");
}

// Only the first call gets the real descriptor; later ones pass -1.
void OrvoUpdateClient::ReleaseGuard() { platform::release_named_mutex(guard_fd_.exchange(-1)); }

void OrvoUpdateClient::CloseSession() {
  // Close is idempotent in the client library and every send after it fails.
  if (I_Udp_Server* session = session_.load()) session->Close();
}

}  // namespace OrvoAutoUpdate
