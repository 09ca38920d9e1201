#pragma once
// CPaceCtl: loads the engine, the proxy and the stream server, and turns the engine's summed
// status into update calls on the host's views.
//
// The libraries are loaded from `library_folder` (the program folder unless a test names another),
// each RTLD_LOCAL. The proxy and logging libraries are never unloaded; the engine and the stream
// server are destroyed and unloaded with this object, stream server first.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_base.h"
#include "speed_up.h"
#include "status.h"

class proxy_base;
class stream_gate_base;

namespace pacectl {

// The proxy's auto-configuration script that a direct connection replaces.
constexpr const char* kLocalScriptUrl = "http://127.0.0.1:19528/ov.pac";
constexpr const char* kLocalBypass = "local";

class CPaceCtl final : public ISpeedUp, public IStatusView {
 public:
  explicit CPaceCtl(std::string library_folder);
  ~CPaceCtl();
  CPaceCtl(const CPaceCtl&) = delete;
  CPaceCtl& operator=(const CPaceCtl&) = delete;

  ISpeedUp* start(IUpdateView* view, DataVault* records, const char* folder_with_slash,
                  const char* folder) override;
  void reserved(void*) override {}
  void on_status(status s) override;

  // Appends a view; views are called in the order they were added.
  void add_view(IUpdateView* view);

  // The change test: the update type for a record that differs from `last`, or none.
  static std::optional<int> change_type(const status& last, const status& next);

 private:
  void reset_internet_options();
  void* load(const char* name, const char* what);

  std::string library_folder_;
  void* engine_library_ = nullptr;
  void* proxy_library_ = nullptr;
  void* log_library_ = nullptr;
  void* stream_library_ = nullptr;
  core_base* engine_ = nullptr;
  proxy_base* proxy_ = nullptr;
  stream_gate_base* stream_ = nullptr;

  std::mutex views_mutex_;
  std::vector<IUpdateView*> views_;
  status last_{};  // timer thread only
  std::optional<std::string> dialup_entry_;
};

}  // namespace pacectl
