#pragma once
// A download job's scheduler: cuts the video into segments (at most 64) of 128 KB units, decides
// which source fetches which run of units, writes what the sources fetch into the cache file,
// checks every finished segment against the index server's MD5 list, answers reads, and finishes
// the cache file once every segment is done.
//
// Threads and locks: assign_work, scheduler_tick and downloaded_bytes run on the engine's timer
// thread and scheduler_read on the stream server's thread, all under the engine lock; the HTTP
// sources call on_data and reset_segment on their own threads without it. The scheduler's lock
// is taken by scheduler_read, scheduler_tick, verify_segment, downloaded_bytes and has_rid, and
// is never held while a source is started or stopped. Unit and block flags are atomics written
// without it; a peer's unit is stored and counted under its block's lock. The hasher's thread
// reads found segments back holding no lock and applies each result under the scheduler's lock
// alone. Lock order: engine, scheduler, block, cache store. A unit counts as done only once the
// cache store says it stored it.
//
// The peer source hands its units to peer_sink(). When the index server gave the video's segment
// digests, a reader gets a peer's bytes only once their segment passed its check: a wrong unit
// from a peer is never played, only fetched again with its segment. Bytes from the origin are
// served as soon as they are stored. A segment that keeps failing with peer units in it is at
// last fetched from the origin alone; a failed segment is forgotten by its cache file and fetched
// again, a bounded number of times (see kRefetches): then the origin's bytes are played as they
// are and the file is not finished (the digests are what is wrong).
//
// A cache file the download found under its name (not one it made) is its video only as far as
// the index server's digests say: a segment of it that fails them makes the whole file another
// video's. From then on nothing of it is read or written; the job leaves it to its video and
// moves to a file of its own (move_to). A segment such a file holds without a recorded digest (a
// finished file) is checked at its first read once the digests are known: it is read back and
// hashed on the job's hasher thread, outside the engine's and the scheduler's locks, and reads of
// it answer nothing until the check is done. What the job fetches into a found file is recorded
// there, and the file finished, only once the digests (or the index server's "unknown") are in: a
// refuted file keeps no segment of this video, under its rid.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "download/block.h"
#include "download/segment_hasher.h"
#include "base/downloader.h"
#include "base/stream.h"
#include "index/index_client.h"
#include "base/rid.h"
#include "shared/multi_thread.h"

class DataVault;
class node_context;
struct _STRU_DOWNLOAD_INFO;

class scheduler : public downloader::recv_handler, public multi_thread<scheduler> {
 public:
  static constexpr uint32_t kUnitSize = 131072;
  static constexpr uint32_t kMaxSegments = 64;
  static constexpr uint32_t kLookupPeriod = 1000;
  static constexpr uint32_t kPlayUnitFreshMs = 5999;
  // A segment whose digest is wrong is fetched anew this many times; then, when peers had a part
  // in it, once more from the origin alone; then it is left as it is: its bytes stay held and are
  // played, the file is never finished. So a play whose digests no byte meets asks the origin for
  // each segment at most 1 + kRefetches times (one more with peers).
  static constexpr uint8_t kRefetches = 2;
  // A unit the cache could not store is fetched again no sooner than this.
  static constexpr uint32_t kRetryMs = 1000;

  enum mode { kHttp = 0, kPeer = 1 };

  scheduler() = default;
  // Ends the hasher's thread first: a check under way is dropped.
  ~scheduler() override;

  void set_name(const std::string& cache_file_name) { name_ = cache_file_name; }
  void set_stream(stream* files) { files_ = files; }
  // Also makes the node's index-server client this scheduler's, unless one was set.
  void set_node(node_context* node);
  void set_index(index_client* index) { index_ = index; }
  index_client* index() const { return index_; }

  // The address without its query (for the index server), and the records key: the cache file name
  // from the character after its last "/".
  void set_url(const std::string& address);
  // Plans `length` bytes into segments and units; writes the plan into the downloader record under
  // the records key. Once, before any source starts.
  void plan_segments(uint64_t length);
  // Offers `source` work: in HTTP mode a run of units of the first open segment from the play
  // position on (then from the start), in peer mode one unit. `share` is not used.
  void assign_work(downloader* source, uint32_t tick, float share, int mode);
  // Bytes of the video from the offset into buffer (at most size); 0 when they are not there yet,
  // which moves the play position there and, with the seek flag, restarts the HTTP sources there.
  int scheduler_read(uint32_t offset_low, uint32_t offset_high, char* buffer, int size, int seek);
  // Asks the index server for the video's record once a second until it is known or unknown, and
  // finishes the cache file once every segment is done.
  void scheduler_tick(uint32_t tick);
  uint64_t downloaded_bytes();
  bool all_segments_done();
  // Segments verified and done.
  uint32_t done_count();
  bool has_rid();
  // Once every segment is done: finishes the cache file (once) and posts a video the index server
  // does not know. The ticks call it; so does the job's removal, which may come before the tick
  // after the last segment's check.
  void finish_if_done();
  // Reads the segment holding the offset back from the cache and checks its MD5.
  bool verify_segment(uint32_t offset_low, uint32_t offset_high);

  // The file the download calls the cache with (its cache file name until it moves).
  std::string file_name();
  // The download's file was found under its name rather than made by it: a segment of it that
  // fails the digests makes it another video's. Before any source gets work.
  void set_found_file(bool found) { found_file_.store(found); }
  // The file found under the name failed the digests: nothing more is read from or written to
  // it, and the job is to move to a file of its own.
  bool refuted();
  // A found segment is being read back for its first check (its reads answer nothing meanwhile).
  bool vouching();
  // Leaves the refuted file for `name`: everything counted done starts over; the file found
  // there (`found`) is held to the digests as the first one was, and where none stands the next
  // write makes it. Under the engine lock, with the HTTP sources stopped.
  void move_to(const std::string& name, bool found);

  // The video's rid (the empty id until known). `rid_ref` is for whoever fills it in (a cached
  // file of the same name lends its rid) before any source starts.
  rid resource();
  rid& rid_ref() { return rid_; }

  const std::string& address_without_query() const { return address_without_query_; }
  const std::string& records_key() const { return records_key_; }
  uint64_t file_length() const { return file_length_.load(); }
  uint64_t play_position() const { return play_position_.load(); }
  uint64_t done_bitmap() const { return done_bitmap_.load(); }
  bool finished();
  uint8_t unknown();
  digest_block digests();
  // The planned segments (none before plan_segments).
  uint32_t segment_count() const { return block_count_; }
  uint32_t segment_size() const { return segment_size_; }
  block& segment(uint32_t i) { return blocks_[i]; }

  // downloader::recv_handler, for the HTTP sources.
  bool on_data(uint32_t offset_low, uint32_t offset_high, const uint8_t* unit, bool release,
               int caller_value) override;
  void reset_segment(uint32_t offset_low, uint32_t offset_high, uint8_t flag) override;
  // The peer source's sink: as this one, but its units count as peer bytes.
  downloader::recv_handler& peer_sink() { return peer_intake_; }

 private:
  class peer_intake final : public downloader::recv_handler {
   public:
    explicit peer_intake(scheduler& owner) : owner_(owner) {}
    bool on_data(uint32_t offset_low, uint32_t offset_high, const uint8_t* unit, bool release,
                 int) override {
      return owner_.take_unit(offset_low, offset_high, unit, release, true);
    }
    void reset_segment(uint32_t offset_low, uint32_t offset_high, uint8_t flag) override {
      owner_.reset_segment(offset_low, offset_high, flag);
    }

   private:
    scheduler& owner_;
  };

  bool take_unit(uint32_t offset_low, uint32_t offset_high, const uint8_t* unit, bool release,
                 bool from_peer);
  // Stores a peer's unit and counts it (`counted`: newly done), unless the unit is done already:
  // no peer bytes land in a unit after it was counted, and so perhaps checked.
  stream::outcome store_peer_unit(block& b, uint64_t offset, const uint8_t* unit, uint32_t n,
                                  const rid& id, bool& counted);
  // Whether a reader may have the done unit's bytes, under the scheduler lock.
  bool servable(const unit_record& u, uint32_t segment_index) const;
  DataVault* records() const;
  _STRU_DOWNLOAD_INFO* record() const;
  // The segment count and size of the record, when it exists and matches the plan.
  bool layout(uint32_t& count, uint32_t& size) const;
  unit_record* unit_at(uint64_t offset) const;
  // Whether this download's cache file holds segment i, verified; its recorded digest is kept to
  // be checked against the index server's (a contradicted one is forgotten and fetched again).
  bool cached(uint32_t i);
  // The cache file is gone: every unit and segment counted done is fetched again, and the video
  // is finished anew.
  void file_lost();
  // The cache file does not hold (all of) segment i: it is fetched again, and the video is
  // finished anew. Under the scheduler lock.
  void segment_missing(uint32_t i);
  // True when the segment ends the call (work was offered, or the segment is busy), false to go
  // on scanning: it is done, cached, passed over, or has nothing open from `start` to its end.
  bool take_segment(uint32_t i, uint64_t start, downloader* source, uint32_t tick, int mode,
                    _STRU_DOWNLOAD_INFO* info);
  // False when no unit is open from `start` to the segment's end (nothing was offered).
  bool block_assign(block& b, uint64_t start, downloader* source, uint32_t tick, int mode);
  void stop_http_sources(_STRU_DOWNLOAD_INFO* info);
  // Under the scheduler lock.
  // The MD5 of segment i as the cache holds it; lost when the file is gone, not_stored when it
  // does not hold every byte or (`not_now`) could not be read now.
  stream::outcome digest_of(uint32_t i, uint8_t digest[16], bool& not_now);
  void failed_check(uint32_t i);
  // The found file is not this video's (`what` says why): from now on it is left alone.
  void refute(uint32_t i, const char* what);
  // Whether the index server's digests are known (not for a video it does not know).
  bool have_digests() const { return !unknown_ && md5_.count > 0; }
  // Once the digests are known: the segments a found file holds with a recorded digest are held
  // to them before anything is fetched into it.
  void vet_found_file();
  // A segment a found file holds with no digest of its own, checked against the index server's
  // before its first byte is played; false when it is not served (not yet checked, it failed, or
  // cannot be read now). The check runs on the hasher's thread; its result comes to take_vouch.
  bool vouch(uint32_t i);
  // The hasher's result, under the scheduler lock: dropped when the job no longer reads that file
  // or no longer waits for that segment's check.
  void take_vouch(const segment_hasher::result& r);
  // Applies segment i's read-back digest (as digest_of answers) to it; true when it passed.
  bool vouched(uint32_t i, stream::outcome read_back, bool not_now, const uint8_t digest[16]);
  void check_kept_digests();
  // Records a verified segment in the cache file; false (and fetched again, or the file lost)
  // when the file does not take it.
  bool record_segment(uint32_t i, const uint8_t digest[16]);
  // A found file whose digests (or "unknown") are still to come from an index request still
  // running: what the download verifies in it is not recorded there yet, and it is not finished.
  bool awaits_digests() const;
  // The verified segments held back from a found file, recorded once nothing awaits the digests.
  void record_held_segments();
  // The rid the download's cache file is given: none once a file the rid named was refuted (the
  // file then finishes under its content's MD5).
  rid file_rid() const { return rid_doubted_ ? rid{} : rid_; }
  // The index server's answer into the rid and the digests, unless it is there already; the
  // first time at once.
  void ask_index();
  void ask_index_once();
  void finish_check();
  void post_if_due();

  std::string name_;
  rid rid_;  // under the scheduler lock once sources run
  stream* files_ = nullptr;
  node_context* node_ = nullptr;
  index_client* index_ = nullptr;
  std::atomic<uint64_t> file_length_{0};
  std::atomic<uint64_t> play_position_{0};
  std::unique_ptr<block[]> blocks_;
  uint32_t block_count_ = 0;
  uint32_t segment_size_ = 0;
  std::unique_ptr<unit_record[]> units_;
  std::atomic<uint64_t> done_bitmap_{0};
  std::string address_without_query_;
  std::string records_key_;
  uint8_t unknown_ = 0;
  digest_block md5_;
  uint8_t finished_ = 0;
  uint32_t current_segment_ = 0;  // under the engine lock
  uint8_t seek_mark_ = 0;         // under the engine lock

  // Every verified segment's digest, also those checked before the index server's answer.
  uint8_t kept_[kMaxSegments][16] = {};
  uint64_t kept_mask_ = 0;
  // Segments whose stored bytes could not be read back for their check yet (under the lock).
  uint64_t recheck_mask_ = 0;
  // Under the scheduler lock: segments counted done because the file held them when asked, and of
  // those the ones it holds without a recorded digest (not yet checked).
  uint64_t found_mask_ = 0;
  uint64_t unchecked_mask_ = 0;
  // Verified segments of a found file not recorded in it yet (awaits_digests).
  uint64_t unrecorded_mask_ = 0;
  std::atomic<bool> found_file_{false};
  // Set once the download moved from a refuted file: see file_rid().
  bool rid_doubted_ = false;
  bool vetted_ = false;
  std::atomic<bool> refuted_{false};
  uint8_t check_failures_[kMaxSegments] = {};
  bool posted_ = false;
  bool asked_ = false;  // the index server was asked for the video
  rid completion_rid_;  // the rid complete() gave the finished file
  // A completion the cache could not do yet is tried again from complete_retry_at_ on.
  bool complete_retry_ = false;
  uint32_t complete_retry_at_ = 0;
  peer_intake peer_intake_{*this};
  // Last: ended before the blocks whose digests it feeds.
  digest_worker digests_;
  // Under the scheduler lock: a found segment's check is with the hasher. file_generation_ grows
  // whenever the file is lost, so that a check of the file that went is told from one of a file
  // found again under the same name.
  bool vouching_ = false;
  uint64_t file_generation_ = 0;
  // Its thread applies results to everything above; ended by the destructor before any of it goes.
  segment_hasher hasher_{[this](const segment_hasher::result& r) { take_vouch(r); }};
};
