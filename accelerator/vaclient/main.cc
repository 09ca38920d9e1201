// OrvoVAClient: the video-accelerator host the shell bridge starts as its "va" client.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "cache_folder.h"
#include "command_line.h"
#include "datavault/data_vault.h"
#include "message_queue.h"
#include "platform/library.h"
#include "platform/log.h"
#include "platform/named_mutex.h"
#include "platform/shell_folders.h"
#include "speed_up.h"
#include "va_ctrl.h"

namespace {

// Returning from main would run the libraries' static destructors while the engine's, the
// proxy's and the library's threads still run.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

vaclient::SessionLibrary load_session_library() {
  vaclient::SessionLibrary lib;
  std::string error;
  lib.handle = platform::load_library("hostbridge_client.dll", &error);
  if (!lib.handle) {
    platform::debug_printf("hostbridge_client not loaded: %s\n", error.c_str());
    return lib;
  }
  lib.create = reinterpret_cast<hostbridge_client_create_fn>(platform::get_proc(lib.handle, "create"));
  lib.destroy = reinterpret_cast<hostbridge_client_destroy_fn>(platform::get_proc(lib.handle, "destroy"));
  return lib;
}

// SIGTERM and SIGINT stand for the window's destruction.
void watch_signals(vaclient::MessageQueue* queue) {
  std::thread([queue] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    if (sigwait(&set, &sig) == 0) queue->post(vaclient::kMsgQuit, 0);
  }).detach();
}

void start_accelerator(vaclient::COrvoVACtrl* ctrl, DataVault* records, const std::string& folder) {
  void* lib = platform::load_library("PaceCtl.dll");
  if (!lib) return;
  auto create = reinterpret_cast<speed_up_create_fn>(platform::get_proc(lib, "create"));
  if (!create) return;
  ISpeedUp* accelerator = nullptr;
  create(&accelerator);
  // Never released or unloaded: it runs until the process ends.
  if (accelerator)
    accelerator->start(static_cast<IUpdateView*>(ctrl), records, (folder + "/").c_str(),
                       folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  DataVault* records = &DataVault::Instance();
  // The queue exists before the session opens: the bridge may end the session during start-up.
  static vaclient::MessageQueue queue;
  watch_signals(&queue);

  if (platform::create_named_mutex("OrvoVAClient") == platform::NamedMutexResult::AlreadyExists)
    finish(1);

  auto values = vaclient::parse_command_line(vaclient::join_arguments(argc, argv));
  if (!values) {
    platform::debug_printf("拆分命令行参数失败！");
    finish(1);
  }

  // Lives until the process ends: the pace controller holds its view.
  auto* ctrl = new vaclient::COrvoVACtrl(records, &queue);
  ctrl->open_session(*values, load_session_library());

  const std::string client_folder = platform::join_path(platform::app_data_folder(), "\\Orvo\\Client\\");
  platform::create_folders(client_folder);
  vaclient::CacheFolderPlace place;
  place.ini_path = client_folder + "Orvo.ini";
  const char* home = std::getenv("HOME");
  place.home = home ? home : "";
  if (auto folder = vaclient::choose_cache_folder(place)) start_accelerator(ctrl, records, *folder);

  bool session_ended = false;
  for (;;) {
    vaclient::Message m = queue.wait();
    if (m.id == vaclient::kMsgQuit) finish(m.value);
    if (m.id == vaclient::kMsgSessionEnded && !session_ended) {
      session_ended = true;
      ctrl->close_session();
      queue.post(vaclient::kMsgQuit, 0);
    }
  }
}
