#pragma once
// The owner of the engine's cache folder: finished videos ("<cache file name>") and partial ones
// ("<cache file name>.core.tmp"). At start a thread of its own lists the folder, hashes each
// finished file into its rid, registers it in the records library and takes up partial files
// whose download record exists. The scheduler writes, reads, verifies and completes through the
// `stream` slots; the uploader and the candidate pool read and pick from the same tables.
//
// Two tables serve lookups from outside: path -> file (a file may stand under several paths) and
// rid -> paths, matched by the rid's first 32-bit word (one video under two addresses has two
// files of one rid). A download holds its own file in a third, by the name it calls with: its
// calls are answered from that file alone, whatever the other tables say, and the scan never
// replaces or discards it. A file whose disk file is found gone is forgotten everywhere, and the
// download's next write starts a new one.
//
// Every slot takes the manager's lock for the tables only; a file's disk
// work runs under the file's own lock after the manager's is released (lock order: engine,
// scheduler, manager, file, records library). Names given to the slots are resolved against the
// folder: a bare name gets the folder in front, a path in the folder stays, anything else is
// refused.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/file.h"
#include "shared/multi_thread.h"
#include "base/stream.h"

class partial_file;

// What tells a download's video from the others whose files stand under its cache file name: the
// index server's rid, else the origin's length, together with the files of that length whose
// sample of bytes differed from the origin's (another video of the same length).
struct video_identity {
  rid id;
  uint64_t length = 0;
  std::set<std::string> others;  // disk paths
  // The names (in the folder) of files the download found to be another video's: never its own.
  std::set<std::string> left;
  // A file the rid named failed the video's digests: a finished file (known by its content's MD5)
  // of the video's length is judged by the length and the digests, not by the rid.
  bool rid_doubted = false;
};

class file_manager : public stream, public multi_thread<file_manager> {
 public:
  file_manager();
  // Stops the scan (a file being hashed ends promptly) and forgets every file.
  ~file_manager() override;

  // Once, with a non-empty folder: keeps it up to its last "/" (plus one "/") and starts the scan.
  void start(const std::string& folder);
  // Ends the scan and waits for its thread. Not on the scan thread.
  void stop_scan();
  // The first file (in path order) whose rid is known, never announced or announced more than
  // 1799999 ms before `tick`; stamps it with `tick`. False when there is none.
  bool next_announce(uint32_t tick, rid& out);
  // Frees the held units of the file a download called `name` (the name it took, numbered or
  // not) holds.
  void drop_cached_units(const std::string& name);
  // The download `name` takes up the file that lies under its name, before it is given any work
  // (its downloader record must be registered): the file the scan took, a partial file the scan
  // left out for want of that record, or one the scan has not reached yet, which is opened now
  // (hashed or checked outside the lock) and which the scan then passes over. From then on the
  // download is told of what that file holds from its first question on.
  void take_up_file(const std::string& name);
  // The download `name` found that its file is another video's: it lets go of it (the file stays
  // in the tables for its own video) and gets the name of a file of its own, as own_name() gives
  // it for `video` with `name` added to the names left and the rid doubted; never one for which
  // `claim` is refused. `found` says whether a file stands under the new name, which the download
  // then holds (and holds to its digests). A download record of the new name, planned as the
  // download's, is registered when there is none, so that its partial file has one. "" when there
  // is no name.
  std::string leave(const std::string& name, const video_identity& video,
                    const std::function<bool(const std::string&)>& claim, bool& found);

  bool pick_resource(rid& out) override;
  bool has_data(const rid& id, uint32_t offset_low, uint32_t offset_high) override;
  bool holds_segment(const std::string& name, uint64_t offset, uint8_t digest[16],
                     bool& recorded) override;
  bool read(std::string& name, const rid& id, uint64_t offset, uint8_t* buffer, uint32_t length,
            int32_t& bytes_read) override;
  outcome write(std::string& name, const rid& id, uint64_t offset, const uint8_t* data,
                uint32_t length, uint64_t file_length) override;
  outcome complete(std::string& name, rid& id) override;
  void remove(const std::string& name) override;
  outcome segment_done(const std::string& name, const rid& id, uint64_t offset, uint32_t length,
                       const uint8_t digest[16]) override;
  void forget_segment(const std::string& name, const rid& id, uint64_t offset) override;
  std::string directory() override;
  void resource_id(const std::string& name, rid& out) override;
  void set_data_vault(DataVault* store) override;

  // Whether a file stands under `name` or one of its numbered variants ("<base>(n).<ext>"), on
  // disk or in memory: a download of that name must know its video before it takes one.
  bool name_in_question(const std::string& name);
  // The name a download of one video calls with: the first of the family of `name` (its plain
  // name and the numbered variants, "H.flv", "H(1).flv", ...) whose file is that video (of
  // `video.length` bytes, not one of `video.others` nor `video.left`, and with the rid `video.id`
  // unless that is empty or doubted for a finished file), else `name` itself when no file stands
  // under it, else the first under which none stands. `claim(candidate)` must take it too (false:
  // another download holds it). "" when there is none.
  std::string own_name(const std::string& name, const video_identity& video,
                       const std::function<bool(const std::string&)>& claim);

  // Bytes of a file on disk that tell whether it holds a given video: [offset, offset + size).
  struct sample {
    std::string path;
    uint64_t offset = 0;
    uint32_t size = 0;
  };
  static constexpr uint32_t kSampleSize = 4096;
  // For a video known by its length alone: the files of `name`'s family on disk of `length`
  // bytes, each with the sample to compare with the origin's bytes. Twins of one length share
  // their head, so the sample lies in the middle of the video, or, for a partial file that does
  // not hold the middle, in the middle of the first segment its trailer records. A partial file
  // that records none has nothing to compare and is not listed.
  std::vector<sample> samples_of(const std::string& name, uint64_t length);
  // The sample's bytes as its file holds them on disk; false when they cannot all be read.
  static bool read_sample(const sample& s, std::string& out);
  // For a video known by its rid: opens now, as the scan would, the finished files of `name`'s
  // family of `length` bytes that the scan has not reached (each is hashed for its rid outside
  // the lock), so that own_name judges them by their rid.
  void open_unreached(const std::string& name, uint64_t length);

  DataVault* records();
  // The generator behind pick_resource (default: rand).
  void set_random(std::function<uint32_t()> random);
  // True once the start-up scan has ended (and before start).
  bool scan_finished() const { return scan_done_.load(); }
  // For tests and diagnostics: the name table's paths, the file under a path or (the first) of a
  // rid, and the file the download `name` holds.
  std::vector<std::string> paths();
  std::shared_ptr<file> file_at(const std::string& path);
  std::shared_ptr<file> file_of(const rid& id);
  std::shared_ptr<file> download_file(const std::string& name);

 private:
  void cache_scan();
  void add_found_file(const std::string& path);
  // Under the lock: puts a found file into the tables unless a download's file or a better one
  // stands there; false when it stays out.
  bool adopt_found(const std::shared_ptr<file>& found, const std::string& path,
                   const std::string& finished_name);
  // The survivor of the two; the other is discarded.
  std::shared_ptr<file> keep_better_file(const std::shared_ptr<file>& existing,
                                         const std::shared_ptr<file>& found);
  // The file the download `name` holds, or null.
  std::shared_ptr<file> find_download(const std::string& name);
  // Of a rid's files, the first that holds the verified segment at `offset` (with no lock held).
  std::shared_ptr<file> holder(const rid& id, uint64_t offset);
  // Under the lock.
  std::shared_ptr<file> find_by_rid(const rid& id);
  std::vector<std::shared_ptr<file>> files_of(const rid& id);
  std::shared_ptr<file> find_by_name(const std::string& path);
  // The download's file under the resolved path: the one it holds, else the file that stands
  // under that path, which it holds from then on.
  std::shared_ptr<file> own(const std::string& path);
  bool held_by_download(const std::shared_ptr<file>& f) const;
  // Out of every table (its disk file is gone, or it was removed).
  void forget(const std::shared_ptr<file>& f);
  // Forgets a file that can no longer be read or written (its disk file is gone).
  void lost(const std::shared_ptr<file>& f);
  void map_rid(const rid& id, const std::string& path);
  // The rid's entries that lead to `f` (it no longer holds that video).
  void unmap_rid(const rid& id, const std::shared_ptr<file>& f);
  void replace_everywhere(const std::shared_ptr<file>& from, const std::shared_ptr<file>& to);
  // The path of a slot's name, or "" for one that would leave the folder.
  std::string resolve(const std::string& name);
  // Under the lock: the numbers n of the files that stand under `name`'s numbered variants (0 for
  // `name` itself), on disk or in the tables.
  std::set<int> numbers_in_use(const std::string& name);
  // Whether a file under the variant path is the video, and whether any file stands there.
  void look_at(const std::string& path, const video_identity& video, bool& ours, bool& occupied);
  // Whether the scan may still find `path` (it lies in the folder and the scan has not passed it).
  bool scan_pending(const std::string& path);
  // Under the lock, as a download of the name's family starts: deletes the partial file of the
  // variant `path` that the scan left out when it names no video (no trailer, or no rid in it).
  void drop_left_over(const std::string& path);
  // A partial file the scan left out for want of a download record, opened and put into the
  // tables now that a download of its name has the record; null when there is none or it does not
  // open.
  std::shared_ptr<file> open_left_out(const std::string& path);

  std::string directory_;
  std::map<std::string, std::shared_ptr<file>> names_;
  std::multimap<uint32_t, std::string> rids_;
  // The downloads' own files, by the path of the name they call with.
  std::map<std::string, std::shared_ptr<file>> downloads_;
  bool stopped_ = true;
  std::atomic<bool> halt_{false};
  std::atomic<bool> scan_done_{true};
  std::string scanned_upto_;
  std::thread scan_thread_;
  bool scan_started_ = false;
  DataVault* records_ = nullptr;
  std::function<uint32_t()> random_;
  // Records key -> the path of a partial file left out for want of its download record.
  std::map<std::string, std::string> left_out_;
  // Partial files the scan found torn (no trailer) while no download held their name.
  std::set<std::string> torn_;
  std::set<std::string> taking_up_;
  std::set<std::string> logged_;
};
