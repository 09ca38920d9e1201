#pragma once
// CHTTPWrapper fetches one address into one local file for the update engine: a plain GET (also
// for https addresses: never secure), read in pieces of exactly 1024 bytes (the last one
// shorter), a progress call after every piece, a cancel event tested between pieces, and a finish
// call that decides the result. One object serves all downloads of a run, one at a time.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace OrvoAutoUpdateCore {

// Implemented by the engine; called on the thread that runs Download.
class CHTTPWrapperEvent {
 public:
  virtual void OnProgress(int bytes) = 0;
  // The whole (or, after a read error, partial) file has arrived; the answer is Download's result.
  virtual bool OnFinish(const std::string& file) = 0;
  virtual ~CHTTPWrapperEvent() = default;
};

class CHTTPWrapper {
 public:
  // `sink` outlives the wrapper. Connecting may take `connect_limit_ms`; a transfer that moves no
  // byte for `stall_limit_ms` (whole seconds, at least 1) ends; there is no total limit.
  explicit CHTTPWrapper(CHTTPWrapperEvent* sink, long connect_limit_ms = 60000,
                        long stall_limit_ms = 30000);
  ~CHTTPWrapper();
  CHTTPWrapper(const CHTTPWrapper&) = delete;
  CHTTPWrapper& operator=(const CHTTPWrapper&) = delete;

  // Fetches `url` into `file` (created or truncated once the connection stands). True when the
  // transfer was cancelled (OnFinish is then not called), else what OnFinish answers; false when
  // no connection stood, the address cannot be cracked or the file cannot be opened.
  bool Download(const std::string& url, const std::string& file);
  // From any thread: the running or next Download stops at its next piece.
  void Cancel();

 private:
  bool OpenRequest(const std::string& url);
  bool Transfer(const std::string& file);
  // One piece to the file and the sink; false once the cancel event has been seen.
  bool Deliver(const char* data, size_t n);
  bool CancelSeen();

  CHTTPWrapperEvent* sink_;
  const long connect_limit_ms_;
  const long stall_limit_ms_;
  std::atomic<bool> cancel_event_{false};  // manual reset
  // Set by Cancel while a transfer stands, so that a stalled one ends too.
  std::atomic<bool> abort_{false};
  std::atomic<bool> in_transfer_{false};
  std::string host_name_;
  std::string url_path_;
  uint16_t port_ = 0;
  // The current transfer.
  FILE* file_ = nullptr;
  std::string pending_;  // received bytes short of a whole piece
  bool cancelled_ = false;
};

}  // namespace OrvoAutoUpdateCore
