/*
 * Sends a download job's statistics reports from a thread of its own. The constructor starts run,
 * which waits for the first wake, looks up the job's status record once, then sends one report per
 * wake. For each report it copies the figures, builds the query address and runs one HEAD request.
 * wake, terminate and the thread share mutex_. terminate sets quit_, calls cancel on any request
 * in flight through in_flight_, and joins.
 */
#include "download/report_worker.h"

#include <charconv>

#include "datavault/data_vault.h"
#include "download/downloader_manager.h"
#include "base/engine_globals.h"
#include "peers/node_context.h"
#include "download/http.h"

std::string format_speed(float value) {
  char text[64];
  // to_chars with a fixed precision ignores the locale: 1.5 gives "1.50". On an error the report
  // carries "0.00".
  auto result = std::to_chars(text, text + sizeof text, double(value), std::chars_format::fixed, 2);
  if (result.ec != std::errc()) return "0.00";
  return std::string(text, result.ptr);
}

std::string report_address(const std::string& stats_host, uint32_t node_word, const rid& id,
                           const status& figures) {
  std::string a = "http://" + stats_host + ":8088/index.html?logtype=acc&";
  a += "id=" + std::to_string(node_word);
  a += "&md5=" + id.hex();
  a += "&vip=" + std::to_string(figures.p2p_download_count);
  a += "&p2pul=" + format_speed(figures.p2p_upload_speed);
  a += "&p2pdl=" + format_speed(figures.p2p_download_speed);
  a += "&httpdl=" + format_speed(figures.http_download_speed);
  return a;
}

report_worker::report_worker(downloader_manager& job) : job_(job) {
  thread_ = std::thread([this] { run(); });
}

report_worker::~report_worker() { terminate(); }

void report_worker::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set, not counted: several wakes before the thread waits again bring one report.
  wakes_ = 1;
  wakeup_.notify_one();
}

void report_worker::terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    if (in_flight_) in_flight_->cancel();
    wakeup_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

bool report_worker::wait_for_wake() {
  std::unique_lock<std::mutex> lock(mutex_);
  wakeup_.wait(lock, [this] { return quit_ || wakes_ > 0; });
  if (quit_) return false;
  wakes_ = 0;
  return true;
}

void report_worker::run() {
  if (!wait_for_wake()) return;
  DataVault* store = job_.records();
  if (!store) return;
  // The record stays in place until the job's destructor, which ends this thread first.
  status* record = store->getDownloadStatusInfo()->GetDownloadStatus(job_.status_key());
  // No record: the thread waits for one more wake or quit and ends, so later wakes send nothing.
  if (!record) {
    wait_for_wake();
    return;
  }
  for (;;) {
    try {
      send_round(record);
    } catch (const std::exception&) {
      // A failed round ends quietly; the next wake tries again.
    }
    if (!wait_for_wake()) return;
  }
}

void report_worker::send_round(status* record) {
  status figures = job_.copy_record(record);
  rid id = job_.sched().resource();
  std::string rid_text = id.hex();
  job_.set_report_rid(rid_text);
  // The job's report rid is set even when empty.
  if (rid_text.empty()) return;
  http request;
  request.set_source(
      report_address(current_hosts().stats_host, job_.node()->id_word(), id, figures), 0);
  request.set_flags(http::kHead);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // quit_ is checked under the lock terminate takes, so no request is registered after terminate
    // has cancelled.
    if (quit_) return;
    in_flight_ = &request;
  }
  request.run();
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared before the request leaves scope, so terminate never calls cancel on a destroyed
  // request.
  in_flight_ = nullptr;
}
