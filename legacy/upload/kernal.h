#pragma once
// CKernal: the upload library's engine object behind IFtpImpl. One upload at a time, each on a
// worker thread of its own that calls the sink; the packet and task pools are the object's and
// outlive the uploads, so a later upload reuses what an earlier one made.
//
// Threads: the caller's threads configure, start and stop (one at a time: StartUpload, StopUpload
// and Release are serialised); the worker reads only its own copy of the settings. Called from a
// sink callback (the worker's thread), StopUpload and Release cannot wait for their own thread:
// they set the stop flag, and the worker ends after its round (and deletes the object, for
// Release).
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "upload_api.h"
#include "upload_objects.h"
#include "upload_protocol.h"

class CKernal final : public IFtpImpl {
 public:
  // A host name to a dotted IPv4 text; false when it cannot be found.
  using Resolver = std::function<bool(const std::string& host, std::string& dotted)>;

  static constexpr size_t kMaxNameUnits = 1024;  // longer names are cut
  static constexpr size_t kMaxPathUnits = 259;   // longer paths are refused

  CKernal();
  CKernal(const CKernal&) = delete;
  CKernal& operator=(const CKernal&) = delete;

  void SetServer(const char16_t* host, int port) override;
  void SetStrings(const char16_t* a, const char16_t* b) override;
  void Reserved(void* arg) override;
  void SetSink(IUploadSink* sink) override;
  void Release() override;
  void SetParam(int value) override;
  void* StartUpload(const char16_t* name, const char16_t* local_path, const char16_t* remote_path,
                    int value) override;
  int StopUpload(const char16_t* name) override;

  // The remote path without the extension of its last segment ("/" and "\" separate segments),
  // plus ".done".
  static std::u16string done_marker_path(std::u16string_view remote);
  // getaddrinfo, IPv4, first address.
  static bool resolve_host(const std::string& host, std::string& dotted);

  // For tests: the look-up SetServer uses, the worker's resend age and silence limit, what the
  // object holds.
  void set_resolver(Resolver resolver) { resolver_ = std::move(resolver); }
  void set_timing(uint32_t resend_age_ms, uint32_t silence_limit_ms);
  bool has_server() const { return has_server_; }
  const sockaddr_in& server_address() const { return server_; }
  const std::u16string& host_text() const { return host_text_; }
  CDataGroup& packets() { return packets_; }
  CTaskGroup& tasks() { return tasks_; }
  // A worker has not yet ended: it gives its packets and tasks back after it reports the end.
  bool running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }

 private:
  // What a worker starts from: its context, filled with copies of the object's settings.
  struct Job {
    upload::UploadContext cx;
    bool has_server = false;
  };

  ~CKernal();
  void worker_main(Job job);
  void run_upload(Job& job);
  // Caller's thread, api_mutex_ held: ends the recorded worker and empties both pools.
  void stop_worker();
  // mutex_ held.
  bool on_worker_thread() const { return worker_id_ == std::this_thread::get_id(); }

  int param_ = 50;
  sockaddr_in server_{};
  bool has_server_ = false;
  std::u16string host_text_;
  int port_ = 0;
  std::u16string string_a_, string_b_;
  IUploadSink* sink_ = nullptr;
  int value_ = 1;
  std::u16string local_path_, remote_path_, done_path_;
  CDataGroup packets_;
  CTaskGroup tasks_;
  Resolver resolver_;
  uint32_t resend_age_ms_ = upload::kResendAgeMs;
  uint32_t silence_limit_ms_ = upload::kSilenceLimitMs;

  std::mutex api_mutex_;  // the caller's StartUpload, StopUpload, Release
  std::mutex mutex_;      // the fields below, between the caller's threads and the worker
  std::thread worker_;
  std::thread::id worker_id_;
  std::u16string name_;   // the current upload's
  bool running_ = false;  // a worker has not yet ended
  bool ending_ = false;   // ... but has come to its report
  bool release_pending_ = false;
  std::atomic<int> stop_{0};
};
