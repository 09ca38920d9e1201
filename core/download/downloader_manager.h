#pragma once
// One download job: a video address that the stream server handed to the engine. It learns the
// video's length with HEAD requests, registers the video in the records library (a status record
// and a downloader record, both under the job's status key), creates the HTTP source, plans the
// segments and, every 20 ms from the heartbeat, drives its sources, rewrites its status record
// once a second and wakes its statistics report every 30 s.
//
// Held by shared ownership: add_download, and the engine's thread that goes on with the start
// (the length, telling the video's file apart), keep the job alive through its requests while a
// remove_download or shutdown drops it from the engine's map (cancel() cuts a request or the
// wait between two short).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cache/file_manager.h"
#include "download/failure_log.h"
#include "peers/p2p.h"
#include "download/report_worker.h"
#include "download/scheduler.h"
#include "shared/multi_thread.h"

class DataVault;
class core;
class file_manager;
class http;
class http_downloader;
class node_context;
struct status;

// The key of a job's records: the cache file name after its last "/", up to and including the
// first ".flv" (everything after the last "/" when there is no ".flv").
std::string status_key(const std::string& cache_file_name);

class downloader_manager : public multi_thread<downloader_manager> {
 public:
  static constexpr uint32_t kLengthLimitMs = 300000;
  // The least time between two length requests to one address.
  static constexpr uint32_t kRetryMs = 1000;
  // The longest wait for the index server's answer when the cache file name is in question (a
  // request that neither answers nor fails ends by its own time-outs later), and for the start-up
  // scan: the files of the name that it has not reached by then are looked at by the job itself.
  static constexpr uint32_t kIdentityWaitMs = 11000;
  // Distinct byte ranges asked of the origin to tell same-length files apart; further files of
  // the name are told by their name alone.
  static constexpr int kMostSamples = 4;

  downloader_manager();
  // Ends the report first, then releases the records (which stops the HTTP sources first); a video
  // whose requests failed says that it is released.
  ~downloader_manager() override;

  // Before start_download, under the engine lock. None of the pointers is owned.
  void attach(const std::string& cache_file_name, node_context* node, file_manager* files);

  // Learns the length (blocking: up to the limit plus one request time-out), then, holding the
  // engine lock (null: no lock), starts the job unless it was cancelled meanwhile.
  void start_download(const std::string& address, const multi_thread<core>* engine);
  // start_download in its three steps, for a caller that runs the later rounds elsewhere. The
  // first HEAD of the address. When it gave no length, the further rounds: (for a "/v/" address)
  // the name server's alternates, then the alternates and the address again, until a length other
  // than 0, the limit or a cancel; no address is asked twice within a second. Then the start.
  uint64_t first_length(const std::string& address);
  uint64_t more_length();
  void finish(uint64_t length, const multi_thread<core>* engine);
  // finish() without identify(): for a job whose name held no file when first_length looked, so
  // that nothing is to be told apart and the start costs no wait.
  void start_now(uint64_t length, const multi_thread<core>* engine);
  // Whether a file stood under the cache file name (or a numbered variant of it) when
  // first_length looked: then the start waits in identify(), and the engine runs it on a thread
  // of its own rather than on the caller's.
  bool name_in_question() const { return name_in_question_; }
  // Where a file stands under the cache file name (or a numbered variant of it), learns what
  // tells the video of `length` bytes apart. It waits for the start-up scan of the folder, then
  // for the index server's answer (its rid) or its failure, each bounded by kIdentityWaitMs; the
  // index server is asked at least once after the scan wait. With a rid, the finished files of
  // the name the scan has not reached are hashed now; without one, each file of the video's
  // length is compared with the origin's bytes of one small range (one ranged GET). Not under the
  // engine lock. finish() calls it.
  void identify(uint64_t length);
  // The rest of the start once the length is known (0: the job stays inert). Caller holds the
  // engine lock. The job takes the name whose file is its video (by what identify() learnt),
  // else a free one, numbered when the plain one is another video's or held by another running
  // job. Stays without length when the video cannot be planned or no name is free.
  void begin(uint64_t length);
  // After begin, without the engine lock: the download takes up its cache file, and only then is
  // given work.
  void take_up_file();

  // From the heartbeat every 20 ticks, under the engine lock.
  void download_tick(uint32_t tick);
  // The HTTP sources' share of download_tick alone (no meters, records or peers), between two
  // passes: when a run has ended, the next one starts at once. Under the engine lock.
  void assign_http_work(uint32_t tick);
  int read(uint32_t offset_low, uint32_t offset_high, char* buffer, int size, int seek);

  // Stops a HEAD in flight and keeps the job from starting. Any thread.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // 0 until the job has started.
  uint64_t file_length() const { return file_length_.load(); }
  // True once this job registered its records (and so owns its status key).
  bool started() const { return started_; }
  // True once the start has run to its end (the cache file taken up); no source has work before.
  bool file_taken() const { return file_taken_.load(); }
  void set_length_limit_ms(uint32_t ms) { length_limit_ms_ = ms; }
  void set_identity_wait_ms(uint32_t ms) { identity_wait_ms_ = ms; }

  const std::string& status_key() const { return key_; }
  const std::string& cache_file_name() const { return name_; }
  const std::string& address() const { return address_; }
  node_context* node() const { return node_; }
  scheduler& sched() { return scheduler_; }
  p2p& peer_source() { return *p2p_; }
  float total_speed();
  failure_log& failures() { return *failures_; }

  // For the report: the records store the job registered in (null when it registered none), a copy
  // of the status record taken under the job's lock, and the rid text it reported last.
  DataVault* records() const { return records_; }
  status copy_record(const status* record);
  void set_report_rid(const std::string& text);
  std::string report_rid();

 private:
  uint64_t head_length(const std::string& address);
  // Without a rid: the files of the video's length whose sample differs from the origin's bytes
  // become identity_.others. Stops at the first range the origin does not answer.
  void tell_by_sample();
  // The origin's bytes [offset, offset + size) of the address; false when it does not give them.
  bool origin_bytes(uint64_t offset, uint32_t size, std::string& out);
  // Waits until `target` was last asked at least kRetryMs ago; false once the job is cancelled
  // or out of time.
  bool wait_turn(const std::string& target);
  bool out_of_time() const;
  void register_records();
  void add_http_downloader(const std::string& address);
  void unregister_records();
  void offer_http_work(http_downloader& source, uint32_t tick);
  // The file found under the job's name failed the video's digests: the job leaves it to its
  // video and goes on in a file of its own, under the name the cache gives it, which becomes its
  // cache file name (its status and downloader records stay under its status key; the new file
  // gets a downloader record of its own). Under the engine lock.
  void leave_file();

  std::atomic<uint64_t> file_length_{0};
  scheduler scheduler_;
  node_context* node_ = nullptr;
  std::unique_ptr<p2p> p2p_;
  std::string report_rid_;
  float total_speed_ = 0.0f;
  std::string address_;
  bool p2p_started_ = false;
  // Set once the download has taken up its cache file; no source is given work before.
  std::atomic<bool> file_taken_{false};
  std::string name_;
  std::string key_;
  file_manager* files_ = nullptr;
  DataVault* records_ = nullptr;
  bool started_ = false;
  bool key_claimed_ = false;
  // Once the job left a file (the names it left are in identity_): the status key it claimed for
  // the file it moved to (and the key of that file's downloader record), and whether no name was
  // left to take.
  std::string file_key_;
  bool stranded_ = false;
  video_identity identity_;  // what identify() learnt
  bool name_in_question_ = false;  // set by first_length
  uint32_t length_limit_ms_ = kLengthLimitMs;
  uint32_t identity_wait_ms_ = kIdentityWaitMs;
  uint32_t resolve_start_ = 0;
  std::map<std::string, uint32_t> asked_;  // address -> tick of its last length request
  std::shared_ptr<failure_log> failures_;
  std::atomic<bool> cancelled_{false};
  std::mutex in_flight_mutex_;
  http* in_flight_ = nullptr;  // under in_flight_mutex_
  // Last: made after everything it reads, ended first in the destructor.
  report_worker report_;
};
