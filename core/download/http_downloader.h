#pragma once
// An HTTP source of a download job: fetches runs of whole 128 KB units with one Range request per
// run, over a kept-alive connection, on a thread of its own per run, and hands every unit to its
// sink (the job's scheduler). A failed run hands its segment back (reset_segment) and the source
// refuses new runs for a second after it.
//
// start, stop, tick, idle and speed are called on one thread (the engine's timer thread). The
// transfer thread shares only the run's state with this object: a thread that stop gives up on
// keeps that state alive on its own, and never calls the sink again once stop has returned.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/downloader.h"
#include "download/failure_log.h"
#include "shared/multi_thread.h"
#include "net/speed_meter.h"

class http_downloader : public downloader, public multi_thread<http_downloader> {
 public:
  static constexpr uint32_t kUnitSize = 131072;
  static constexpr size_t kReceiveBufferSize = 65536;
  static constexpr uint32_t kStopWaitMs = 500;
  static constexpr uint32_t kRetryPauseMs = 1000;
  static constexpr int kMaxRedirects = 5;
  static constexpr uint32_t kRequestFlag = 0x10;
  // A run fails after 30 silent receive time-outs (150 ms of silence).
  static constexpr uint32_t kReceiveTimeoutMs = 5;

  // For the process's later runs (0: the default). Tests on a loaded machine lengthen it so that
  // a slow fixture server is not taken for a broken one.
  static void set_receive_timeout_ms(uint32_t ms);

  http_downloader();
  // Stops the transfer (see stop).
  ~http_downloader() override;

  void set_source(const std::string& address, int64_t file_length) override;
  void set_sink(recv_handler* sink) override;
  // Where the runs' failures go (none: the debug output). While no run is going.
  void set_failure_log(std::shared_ptr<failure_log> log);
  // Set at the end of every run, so that the next run need not wait for the next pass. While no
  // run is going.
  void set_run_end_flag(std::shared_ptr<std::atomic<bool>> flag);
  // False while a run is going, or within a second after a run that failed.
  bool start(uint32_t offset_low, uint32_t offset_high, uint32_t length, uint32_t tick) override;
  // Ends the run and closes the connection; waits up to 500 ms for the thread. A run ended by stop
  // has not failed. After stop returns the sink gets no call from the old run.
  void stop() override;
  // Feeds the bytes received since the last tick into the speed meter.
  void tick(uint32_t tick) override;
  bool idle() override { return true; }
  float speed() override { return meter_.rate(); }

  // The address requests go to (a redirect replaces it).
  std::string address() const;
  uint64_t file_length() const { return file_length_; }
  recv_handler* sink() const { return sink_; }
  bool running() const;

  struct transfer;  // one run's state, shared with its thread

 private:
  std::string address_copy_;
  uint64_t file_length_ = 0;
  recv_handler* sink_ = nullptr;
  uint32_t flags_ = 0;
  speed_meter meter_;
  std::shared_ptr<transfer> state_;
  std::thread thread_;
};
