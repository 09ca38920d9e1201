#pragma once
// A download job's statistics report: every 30 s while the job fetches over HTTP, one HEAD request
// to the statistics server whose query carries the engine's id, the video's rid and the job's
// figures. The answer is not read.
//
// The worker waits on a condition between reports; its job wakes it. terminate() makes it quit,
// shuts a request in flight down and joins it, so it returns promptly whatever the server does.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/rid.h"
#include "status.h"

class downloader_manager;
class http;

// "http://" host ":8088/index.html?logtype=acc&id=..&md5=..&vip=..&p2pul=..&p2pdl=..&httpdl=..";
// speeds with two decimals whatever the process's locale.
std::string report_address(const std::string& stats_host, uint32_t node_word, const rid& id,
                           const status& figures);
// "%0.2f" in the C locale.
std::string format_speed(float value);

class report_worker {
 public:
  // The job must outlive the worker (the job terminates it first thing in its destructor).
  explicit report_worker(downloader_manager& job);
  ~report_worker();
  report_worker(const report_worker&) = delete;
  report_worker& operator=(const report_worker&) = delete;

  // Lets one report go; a wake while a report runs is not kept (at most one is pending).
  void wake();
  // Quits, ends a request in flight, joins. Safe to call twice.
  void terminate();

 private:
  void run();
  // False when told to quit.
  bool wait_for_wake();
  void send_round(status* record);

  downloader_manager& job_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  uint32_t wakes_ = 0;
  bool quit_ = false;
  http* in_flight_ = nullptr;  // under mutex_
  std::thread thread_;
};
