#pragma once
// The update engine's event sink, implemented by the updater client. Every call comes on the
// engine's worker thread.
#include <string>

namespace OrvoAutoUpdateCore {

class OrvoUpdateEvent {
 public:
  virtual void OnDownloadStart(const std::string& name, float size_kb) = 0;
  virtual void OnDownloadProgress(const std::string& name, float percent, float kb_per_second) = 0;
  // The run ended: true when every listed file is current or was fetched, unpacked and checked.
  virtual void OnUpdateFinished(bool ok) = 0;
  virtual ~OrvoUpdateEvent() = default;
};

}  // namespace OrvoAutoUpdateCore
