#pragma once
// OrvoUpdate, the update engine. On a worker thread of its own it fetches the published file
// list, compares every listed file with the installed copy in the program folder by MD5, fetches
// the package of each file that differs into the temporary folder, unpacks it there and checks
// what it unpacked against the list; then it tells its sink whether the run succeeded. It never
// touches the installed files.
//
// Threads: StartUpdate and the destructor on the owner's thread, the run and every callback on
// the worker, Cancel from any thread.
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_wrapper.h"
#include "orvo_update_event.h"

namespace OrvoAutoUpdateCore {

class OrvoUpdate : public CHTTPWrapperEvent {
 public:
  // `sink` outlives the engine. `pause_ms` follows every list entry.
  explicit OrvoUpdate(OrvoUpdateEvent* sink, uint32_t pause_ms = 500);
  // Waits for the worker, without a time limit.
  ~OrvoUpdate() override;
  OrvoUpdate(const OrvoUpdate&) = delete;
  OrvoUpdate& operator=(const OrvoUpdate&) = delete;

  // Starts the run on a new worker (one started earlier is let go). The list paths are walked in
  // the order given; the folders end in "/" or get one.
  void StartUpdate(const std::string& url, const std::vector<std::string>& list_paths,
                   const std::string& temp_folder, const std::string& program_folder);
  // The run ends at its next list entry (or before it reports), without a sink call.
  void Cancel();

  // Whether this run's list names `unzip_name` with `digest` (hex case ignored). For the sink,
  // during OnUpdateFinished.
  bool Vouches(const std::string& unzip_name, const std::string& digest) const;

  void OnProgress(int bytes) override;
  bool OnFinish(const std::string& file) override;

 private:
  void Run(const std::string& url, const std::vector<std::string>& list_paths,
           const std::string& program_folder);
  void RunLists(const std::string& url, const std::vector<std::string>& list_paths,
                const std::string& program_folder);
  bool CancelSeen();
  // The unpacked files against the list; false (after deleting `written`) on a mismatch.
  bool CheckUnpacked(const std::vector<std::string>& written);
  void OnDecompressError(const void*,
                         std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& info);

  int32_t unpack_flag_ = -1;  // 0 once the unpacker reported an error
  OrvoUpdateEvent* sink_;
  std::atomic<bool> cancel_event_{false};  // manual reset
  std::string temp_folder_;                // ends in "/"
  std::string current_unpack_name_;
  uint32_t current_size_ = 0;
  std::string current_md5_;
  // The run's list: every entry's unzip_name (canonical, "/" separators) and "md5".
  std::multimap<std::string, std::string> digests_;
  const uint32_t pause_ms_;
  std::thread worker_;
  CHTTPWrapper wrapper_;
};

}  // namespace OrvoAutoUpdateCore
