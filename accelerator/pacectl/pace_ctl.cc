/*
 * Loads the logging library, the engine, the proxy and the stream server from library_folder_,
 * wires them together in start, and passes the engine's status reports on to registered views.
 * start first resets the system proxy settings when they point at the local script, then loads
 * each partner in turn and returns null at the first that fails, leaving the earlier ones loaded.
 * The destructor destroys and unloads only the stream server and the engine, in that order.
 * on_status, reached through the IStatusView base handed to the engine, compares each record with
 * the last one kept and calls every view with the change type.
 */
#include "pace_ctl.h"

#include <utility>

#include "factory.h"
#include "log_keeper.h"
#include "platform/inet_options.h"
#include "platform/library.h"
#include "platform/log.h"
#include "proxy_base.h"
#include "stream_gate_base.h"

namespace pacectl {

namespace {

// The library-wide values: kept, as the engine and the proxy were given them.
DataVault* g_records = nullptr;
CLogOutputManager* g_log = nullptr;

// True only when the value is present and equal byte for byte, so a URL differing only in letter
// case does not match.
bool same_text(const std::optional<std::string>& a, const char* b) { return a && *a == b; }

}  // namespace

// The dial-up entry is read once, here; reset_internet_options uses the stored value later.
CPaceCtl::CPaceCtl(std::string library_folder)
    : library_folder_(std::move(library_folder)),
      dialup_entry_(platform::inet::connected_dialup_entry()) {}

// The stream server goes before the engine it was given. A library whose destory is missing is
// still freed, and each destory receives the address of the member pointer.
CPaceCtl::~CPaceCtl() {
  if (stream_library_) {
    auto destory = reinterpret_cast<stream_gate_destory_fn>(platform::get_proc(stream_library_, "destory"));
    if (destory) destory(&stream_);
    platform::free_library(stream_library_);
  }
  if (engine_library_) {
    auto destory = reinterpret_cast<core_destory_fn>(platform::get_proc(engine_library_, "destory"));
    if (destory) destory(&engine_);
    platform::free_library(engine_library_);
  }
}

void* CPaceCtl::load(const char* name, const char* what) {
  std::string error;
  // library_file_name turns a name such as "core.dll" into the platform's file name, which the
  // tests show as "libcore.so".
  void* lib = platform::load_library(library_folder_ + "/" + platform::library_file_name(name), &error);
  if (!lib) platform::debug_printf("pacectl: %s not loaded: %s\n", what, error.c_str());
  return lib;
}

void CPaceCtl::reset_internet_options() {
  namespace inet = platform::inet;
  // Works on the dial-up entry in use when there is one, else on the LAN settings.
  const std::string connection = dialup_entry_ ? *dialup_entry_ : inet::kLanConnection;
  inet::PerConnectionOptions o;
  // A failed query counts as pointing at the local script.
  bool local = !inet::query_options(connection, o) ||
               ((o.flags & inet::PROXY_TYPE_AUTO_PROXY_URL) &&
                same_text(o.auto_config_url, kLocalScriptUrl) &&
                same_text(o.bypass_list, kLocalBypass));
  // Only the local script counts: auto-proxy flag set, URL kLocalScriptUrl and bypass "local"; a
  // bypass of "local;*.lan" leaves everything as it is.
  if (!local) return;
  inet::set_flags(connection, inet::PROXY_TYPE_DIRECT);
  inet::send_notice(inet::INTERNET_OPTION_SETTINGS_CHANGED);
  inet::send_notice(inet::INTERNET_OPTION_REFRESH);
  // With a dial-up entry, the LAN connection is switched to direct as well, with the same two
  // notices.
  if (dialup_entry_) {
    inet::set_flags(inet::kLanConnection, inet::PROXY_TYPE_DIRECT);
    inet::send_notice(inet::INTERNET_OPTION_SETTINGS_CHANGED);
    inet::send_notice(inet::INTERNET_OPTION_REFRESH);
  }
}

ISpeedUp* CPaceCtl::start(IUpdateView* view, DataVault* records, const char* folder_with_slash,
                          const char* folder) {
  // Stored before anything loads, so it stays set even when start later fails.
  g_records = records;
  reset_internet_options();

  // Logging: every failure is ignored.
  if (void* lib = load("LogKeeper.dll", "logging library")) {
    auto create = reinterpret_cast<logkeeper_create_fn>(platform::get_proc(lib, "create"));
    if (create) {
      // The logging library keeps its object in g_log; log_library_ is never freed, so the library
      // stays loaded.
      create(&g_log);
      log_library_ = lib;
    } else {
      platform::free_library(lib);
    }
  }

  // A library without `create` is unloaded again; one whose `create` gave nothing stays loaded.
  void* lib = load("core.dll", "engine");
  if (!lib) return nullptr;
  auto core_create = reinterpret_cast<core_create_fn>(platform::get_proc(lib, "create"));
  if (!core_create) {
    platform::free_library(lib);
    return nullptr;
  }
  // Stored before create runs, so the destructor destroys and unloads the engine even when create
  // gives no object.
  engine_library_ = lib;
  core_create(&engine_, records, nullptr);
  if (!engine_) return nullptr;
  // The IStatusView base sits at a different address from this, so the explicit cast hands the
  // engine the right pointer.
  engine_->set_status_view(static_cast<IStatusView*>(this));

  lib = load("proxy.dll", "proxy");
  if (!lib) return nullptr;
  auto proxy_create = reinterpret_cast<proxy_create_fn>(platform::get_proc(lib, "create"));
  if (!proxy_create) {
    platform::free_library(lib);
    return nullptr;
  }
  // proxy_library_ is never freed, so the proxy stays loaded after a failure here or at
  // destruction.
  proxy_library_ = lib;
  proxy_create(&proxy_, records, 0);
  if (!proxy_) return nullptr;

  lib = load("streamgate.dll", "stream server");
  if (!lib) return nullptr;
  auto stream_create = reinterpret_cast<stream_gate_create_fn>(platform::get_proc(lib, "create"));
  if (!stream_create) {
    platform::free_library(lib);
    return nullptr;
  }
  stream_library_ = lib;
  stream_create(&stream_, 0);
  if (!stream_) return nullptr;
  // The stream server gets both earlier objects. add_view runs only after every partner started,
  // so on any failure the view is never registered.
  stream_->start(engine_, proxy_, folder_with_slash, folder);

  add_view(view);
  return static_cast<ISpeedUp*>(this);
}

void CPaceCtl::add_view(IUpdateView* view) {
  std::lock_guard<std::mutex> lock(views_mutex_);
  views_.push_back(view);
}

// None when all ten fields are equal; otherwise 1 when the HTTP count did not grow, else 0 below 5
// and 2 at 5 or more. E.g. 1→3 gives 0, 3→5 gives 2, 5→2 gives 1, and a change in a speed alone
// gives 1.
std::optional<int> CPaceCtl::change_type(const status& last, const status& next) {
  // Floats compare as floats: NaN never equals, -0 equals +0.
  bool same = last.http_download_speed == next.http_download_speed &&
              last.http_accelerator_count == next.http_accelerator_count &&
              last.p2p_download_speed == next.p2p_download_speed &&
              last.p2p_upload_speed == next.p2p_upload_speed &&
              last.p2p_download_count == next.p2p_download_count &&
              last.p2p_upload_count == next.p2p_upload_count &&
              last.p2p_backup_count == next.p2p_backup_count &&
              last.total_filelength == next.total_filelength &&
              last.total_downloaded == next.total_downloaded &&
              last.total_not_download_filelength == next.total_not_download_filelength;
  if (same) return std::nullopt;
  uint32_t old_count = last.http_accelerator_count;
  uint32_t new_count = next.http_accelerator_count;
  if (old_count >= new_count) return 1;
  return new_count < 5 ? 0 : 2;
}

void CPaceCtl::on_status(status s) {
  // last_ starts all zero, so an all-zero first record counts as no change.
  std::optional<int> type = change_type(last_, s);
  if (!type) return;
  // last_ moves on only when something changed, so repeats of the same record stay silent.
  last_ = s;
  std::vector<IUpdateView*> views;
  {
    std::lock_guard<std::mutex> lock(views_mutex_);
    // The copy lets update run without views_mutex_ held; a view added meanwhile is first called
    // on the next change.
    views = views_;
  }
  for (IUpdateView* v : views) v->update(*type);
}

}  // namespace pacectl

namespace pacectl {

ISpeedUp* make_controller(const std::string& library_folder) {
  // Allocation or the string copy can throw; the exception becomes null for the C export.
  try {
    return static_cast<ISpeedUp*>(new CPaceCtl(library_folder));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Casts back to CPaceCtl so the whole object is destroyed through its own type; a null pointer
// stays null and delete ignores it.
void delete_controller(ISpeedUp* controller) { delete static_cast<CPaceCtl*>(controller); }

}  // namespace pacectl
