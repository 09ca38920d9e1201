/*
 * Downloads one file over plain HTTP. Download cracks the address into host, port and path, and
 * Transfer streams it through platform::http::get_stream. The connect callback opens the file, and
 * the data callback cuts the bytes into 1024-byte pieces. Deliver writes each piece, reports
 * progress and checks the cancel event. Cancel sets cancel_event_ and, during a transfer, abort_,
 * which get_stream also reads. After the stream ends, the short tail is flushed, the file closed
 * and OnFinish called unless the transfer was cancelled.
 */
#include "http_wrapper.h"

#include <algorithm>

#include "platform/http_client.h"
#include "platform/log.h"

namespace OrvoAutoUpdateCore {
namespace {

constexpr size_t kPiece = 1024;

}  // namespace

CHTTPWrapper::CHTTPWrapper(CHTTPWrapperEvent* sink, long connect_limit_ms, long stall_limit_ms)
    : sink_(sink), connect_limit_ms_(connect_limit_ms), stall_limit_ms_(stall_limit_ms) {}

CHTTPWrapper::~CHTTPWrapper() {
  if (file_) std::fclose(file_);
}

void CHTTPWrapper::Cancel() {
  // Without a sink, Cancel does nothing.
  if (sink_ == nullptr) return;
  cancel_event_ = true;
  if (in_transfer_) abort_ = true;
}

bool CHTTPWrapper::CancelSeen() {
  // exchange resets the event, so one Cancel stops only one download.
  if (!cancel_event_.exchange(false)) return false;
  platform::debug_printf("user have cancel the download!\n");
  cancelled_ = true;
  return true;
}

bool CHTTPWrapper::OpenRequest(const std::string& url) {
  platform::http::UrlParts parts;
  int error = 0;
  if (!platform::http::crack_url(url, parts, &error)) {
    platform::debug_printf("crack url error, %u\n", unsigned(error));
    return false;
  }
  host_name_ = parts.host;
  url_path_ = parts.path;
  port_ = parts.port;
  return true;
}

bool CHTTPWrapper::Download(const std::string& url, const std::string& file) {
  if (url.empty() || file.empty() || !OpenRequest(url)) return false;
  return Transfer(file);
}

bool CHTTPWrapper::Deliver(const char* data, size_t n) {
  std::fwrite(data, 1, n, file_);
  if (sink_) sink_->OnProgress(int(n));
  return !CancelSeen();
}

bool CHTTPWrapper::Transfer(const std::string& file) {
  cancelled_ = false;
  pending_.clear();
  abort_ = false;
  bool open_failed = false;
  auto on_connected = [&] {
    file_ = std::fopen(file.c_str(), "wb");
    if (file_ == nullptr) {
      platform::debug_printf("open file %s failed!", file.c_str());
      open_failed = true;
      return false;
    }
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);  // pieces of 1024 bytes, written in larger runs
    in_transfer_ = true;
    // A cancel that came before the transfer: the request still goes out, nothing is read.
    if (CancelSeen()) abort_ = true;
    return true;
  };
  auto on_piece = [&](const char* data, size_t n) {
    // Once a cancel has been seen, returning false stops the stream.
    if (cancelled_) return false;
    // Whole pieces straight from libcurl's buffer; only a short tail waits for more bytes.
    if (!pending_.empty()) {
      // This fills the held tail first. With 1000 bytes pending and 100 arriving, 24 complete a
      // piece that is delivered, and the other 76 become the new tail.
      size_t take = std::min(n, kPiece - pending_.size());
      pending_.append(data, take);
      data += take;
      n -= take;
      if (pending_.size() < kPiece) return true;
      if (!Deliver(pending_.data(), kPiece)) return false;
      pending_.clear();
    }
    for (; n >= kPiece; data += kPiece, n -= kPiece)
      if (!Deliver(data, kPiece)) return false;
    pending_.assign(data, n);
    return true;
  };
  platform::http::Options options;
  options.connect_timeout_ms = connect_limit_ms_;
  options.total_timeout_ms = 0;
  // The limit is rounded up to whole seconds: 30000 gives 30, 1500 gives 2, and anything up to
  // 1000 (including 0 or less) gives 1.
  options.stall_seconds = stall_limit_ms_ <= 1000 ? 1 : (stall_limit_ms_ + 999) / 1000;
  options.max_redirects = 0;
  options.user_agent = "p2sp";
  options.cancel = &abort_;
  // Plain HTTP to the cracked host, port and path: the query is not sent.
  const std::string plain = "http://" + host_name_ + ":" + std::to_string(port_) + url_path_;
  platform::http::Response r = platform::http::get_stream(plain, options, on_piece, on_connected);
  in_transfer_ = false;
  if (open_failed) return false;
  if (!r.connected) {
    platform::debug_printf("Error %u has occurred.\r\n", unsigned(r.curl_code));
    return false;
  }
  // abort_ without cancelled_ means the stream ended while idle; the pending event is consumed
  // here so the result counts as cancelled.
  if (abort_ && !cancelled_) CancelSeen();  // stopped while waiting for bytes
  // The last piece, shorter than 1024 bytes, is delivered only when no cancel was seen.
  if (!cancelled_ && !pending_.empty()) Deliver(pending_.data(), pending_.size());
  if (!cancelled_ && !r.ok)
    platform::debug_printf("Error %u in WinHttpReadData.\r\n", unsigned(r.curl_code));
  std::fclose(file_);
  file_ = nullptr;
  // A cancelled transfer returns true and skips OnFinish, even though the file was truncated.
  if (cancelled_) return true;
  platform::debug_printf("finishing download a file!\r\n");
  return sink_ ? sink_->OnFinish(file) : true;
}

}  // namespace OrvoAutoUpdateCore
