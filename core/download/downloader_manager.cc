/*
 * Drives one download job. It learns the video's length from HEAD requests, retrying spaced-out
 * alternates, and when other files stand under the cache name it tells them apart by rid or by a
 * sampled byte range. begin() claims a status key and a free name, registers the status and
 * downloader records and the HTTP source, and plans the segments. download_tick() then drives the
 * scheduler, the HTTP sources and the peer source under the job's guard, and refreshes the status
 * record once a second. cancel() can cut a request in flight from any thread through in_flight_,
 * which in_flight_mutex_ guards.
 */
#include "download/downloader_manager.h"

#include "datavault/data_vault.h"
#include "base/engine_globals.h"
#include "cache/file_manager.h"
#include "download/http.h"
#include "download/http_downloader.h"
#include "peers/node_context.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "base/segment_plan.h"
#include "base/stru_download_info.h"

namespace {

constexpr float kP2pBusySpeed = 200.0f;  // KB/s: above it the HTTP sources get no new work

}  // namespace

// For example, "/cache/abc.flv.part" gives "abc.flv" and "dir/a.mp4" gives "a.mp4".
std::string status_key(const std::string& cache_file_name) {
  size_t slash = cache_file_name.rfind('/');
  std::string tail = slash == std::string::npos ? cache_file_name : cache_file_name.substr(slash + 1);
  size_t flv = tail.find(".flv");
  return flv == std::string::npos ? tail : tail.substr(0, flv + 4);
}

downloader_manager::downloader_manager()
    : p2p_(new p2p), failures_(std::make_shared<failure_log>()), report_(*this) {}

downloader_manager::~downloader_manager() {
  // The order matters: cancel() cuts a request in flight, the report ends before the records it
  // reads are deleted, and the keys are released only after the records under them are gone.
  cancel();
  report_.terminate();
  unregister_records();
  if (key_claimed_ && node_) node_->status_keys.release(key_);
  if (!file_key_.empty() && node_) node_->status_keys.release(file_key_);
  failures_->released();
}

void downloader_manager::attach(const std::string& cache_file_name, node_context* node,
                                file_manager* files) {
  name_ = cache_file_name;
  key_ = ::status_key(cache_file_name);
  scheduler_.set_name(cache_file_name);
  scheduler_.set_stream(files);
  scheduler_.set_node(node);
  files_ = files;
  // The rid a cached file lends waits for begin(): the file under the name may be another video's.
  if (files && node) files->set_data_vault(node->records.load());
  p2p_->attach(node);
  node_ = node;
}

void downloader_manager::start_download(const std::string& address,
                                        const multi_thread<core>* engine) {
  uint64_t length = first_length(address);
  if (length == 0) length = more_length();
  finish(length, engine);
}

void downloader_manager::finish(uint64_t length, const multi_thread<core>* engine) {
  // A length of 0 skips identify(); begin() then logs it and the job stays idle.
  if (length != 0) identify(length);
  start_now(length, engine);
}

void downloader_manager::start_now(uint64_t length, const multi_thread<core>* engine) {
  {
    multi_thread<core>::guard g(engine);
    // Checked under the engine lock, so a job cancelled by its removal never registers records.
    if (cancelled()) return;
    begin(length);
  }
  take_up_file();
}

void downloader_manager::take_up_file() {
  // Outside the engine lock: a file the scan has not reached yet is hashed here.
  if (started_ && files_) {
    files_->take_up_file(name_);
    // A file that stood under the name is this video's only as far as its digests say.
    scheduler_.set_found_file(files_->download_file(name_) != nullptr);
  }
  // Set even when the job did not start, so the flag marks that the start has ended.
  file_taken_.store(true);
  if (node_) node_->want_assignment();
}

void downloader_manager::cancel() {
  cancelled_.store(true);
  // in_flight_ points to an http object on the stack of head_length() or origin_bytes(). Those
  // functions clear it under this same mutex before returning, so cancel() never reaches a request
  // that is gone.
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  if (in_flight_) in_flight_->cancel();
}

uint64_t downloader_manager::head_length(const std::string& address) {
  http request;
  request.set_source(address, 0);
  request.set_flags(http::kHead);
  request.set_failure_log(failures_);
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    // Tested under the mutex that cancel() takes: either cancel() sees this request, or this code
    // sees the flag.
    if (cancelled()) return 0;
    in_flight_ = &request;
  }
  // Stamped before the request runs, so wait_turn() measures from the time it was asked.
  asked_[address] = platform::GetTickCount();
  bool answered = request.run();
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    in_flight_ = nullptr;
  }
  if (!answered) return 0;
  // A zero length from a cancelled request is not reported as a failure.
  if (request.content_length() == 0 && !cancelled())
    failures_->report("HEAD " + std::to_string(request.status_code()),
                      failure_text("core: the HEAD of %s answered %d without a length\n",
                                   address.c_str(), request.status_code()));
  return request.content_length();
}

bool downloader_manager::out_of_time() const {
  return cancelled() || platform::GetTickCount() - resolve_start_ > length_limit_ms_;
}

bool downloader_manager::wait_turn(const std::string& target) {
  auto asked = asked_.find(target);
  while (asked != asked_.end() && !cancelled()) {
    // For example, an address asked 980 ms ago gets a 20 ms sleep, then the loop breaks; an
    // address never asked gets no wait.
    uint32_t since = platform::GetTickCount() - asked->second;
    if (since >= kRetryMs) break;
    // In slices, so that a cancel ends the wait soon.
    platform::Sleep(kRetryMs - since < 50 ? kRetryMs - since : 50);
  }
  return !out_of_time();
}

uint64_t downloader_manager::first_length(const std::string& address) {
  address_ = address;
  failures_->set_subject(address);
  resolve_start_ = platform::GetTickCount();
  name_in_question_ = files_ && files_->name_in_question(name_);
  // The index server is asked beside the HEAD when its answer is to tell files apart.
  if (name_in_question_ && scheduler_.index()) {
    rid id;
    digest_block digests;
    scheduler_.index()->index_lookup(address_.substr(0, address_.find('?')), id, digests);
  }
  return head_length(address_);
}

void downloader_manager::identify(uint64_t length) {
  index_client* index = scheduler_.index();
  identity_.length = length;
  // identity_.length is set even on an early return, because begin() reads it.
  if (!files_ || cancelled() || !files_->name_in_question(name_)) return;
  const std::string key = address_.substr(0, address_.find('?'));
  const uint32_t began = platform::GetTickCount();
  auto in_time = [&] {
    return !cancelled() && platform::GetTickCount() - began < identity_wait_ms_;
  };
  // The scan tells the rid of each finished file (by hashing it) and takes up the partial files.
  while (!files_->scan_finished() && in_time()) platform::Sleep(10);
  // The index server was asked beside the first HEAD: its answer may have come during the scan
  // wait, so it is looked at once more whatever that wait took.
  const uint32_t index_began = platform::GetTickCount();
  // The first pass always runs, even when the scan wait used up the time; later passes stop after
  // identity_wait_ms_. A nonzero `unknown`, or a settled lookup, means no rid will come.
  for (bool first = true; index && !cancelled(); first = false) {
    if (!first && platform::GetTickCount() - index_began >= identity_wait_ms_) break;
    rid id;
    digest_block digests;
    const uint8_t unknown = index->index_lookup(key, id, digests);
    if (!id.empty()) {
      identity_.id = id;
      break;
    }
    if (unknown || index->index_settled(key)) break;
    platform::Sleep(10);
  }
  if (cancelled()) return;
  // With a rid, open_unreached() checks the files the scan has not reached; without one, the files
  // are compared with the origin's bytes.
  if (!identity_.id.empty())
    files_->open_unreached(name_, length);
  else
    tell_by_sample();
  platform::debug_printf("core: %s is %s after %u ms\n", address_.c_str(),
                         !identity_.id.empty()      ? "told by its rid"
                         : identity_.others.empty() ? "told by its length"
                                                    : "told by its length and a sample",
                         platform::GetTickCount() - began);
}

void downloader_manager::tell_by_sample() {
  const std::vector<file_manager::sample> samples = files_->samples_of(name_, identity_.length);
  // One origin request per distinct (offset, size), shared by every file that samples that range.
  std::map<std::pair<uint64_t, uint32_t>, std::string> origin;
  for (const file_manager::sample& s : samples) {
    const auto range = std::make_pair(s.offset, s.size);
    auto theirs = origin.find(range);
    if (theirs == origin.end()) {
      std::string bytes;
      // Once kMostSamples ranges are known, or a fetch fails, the loop returns. Files already
      // compared keep their result, and the rest are left to their name.
      if (int(origin.size()) == kMostSamples || !origin_bytes(s.offset, s.size, bytes)) {
        platform::debug_printf("core: the bytes from %llu of %s are not known, its name decides "
                               "for %s\n",
                               static_cast<unsigned long long>(s.offset), address_.c_str(),
                               s.path.c_str());
        return;
      }
      theirs = origin.emplace(range, std::move(bytes)).first;
    }
    std::string held;
    // A file that cannot be read now is left to its name.
    if (!file_manager::read_sample(s, held) || held == theirs->second) continue;
    platform::debug_printf("core: %s holds other bytes than %s at %llu, another video's\n",
                           s.path.c_str(), address_.c_str(),
                           static_cast<unsigned long long>(s.offset));
    identity_.others.insert(s.path);
  }
}

bool downloader_manager::origin_bytes(uint64_t offset, uint32_t size, std::string& out) {
  http request;
  request.set_source(address_, 0);
  request.set_failure_log(failures_);
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    if (cancelled()) return false;
    in_flight_ = &request;
  }
  const bool got = request.get_range(offset, size, out);
  // Cleared whether or not the range came, so cancel() no longer reaches this request.
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  in_flight_ = nullptr;
  return got;
}

uint64_t downloader_manager::more_length() {
  // Up to three alternates; any left empty are skipped.
  std::string alternates[3];
  size_t v = address_.find("/v/");
  if (v != std::string::npos && node_ && !cancelled())
    node_->index.lookup_alternates(current_hosts().name_server + address_.substr(v),
                                   address_.substr(0, address_.find('?')), alternates[0],
                                   alternates[1], alternates[2]);
  // The loop ends only with a length, or when wait_turn() reports a cancel or the time limit.
  for (;;) {
    uint64_t length;
    for (const std::string& alternate : alternates) {
      if (alternate.empty()) continue;
      if (!wait_turn(alternate)) return 0;
      if ((length = head_length(alternate)) != 0) return length;
    }
    if (!wait_turn(address_)) return 0;
    if ((length = head_length(address_)) != 0) return length;
  }
}

void downloader_manager::begin(uint64_t length) {
  if (length == 0) {
    platform::debug_printf("core: no length for %s, the download stays idle\n", address_.c_str());
    return;
  }
  // A length that segment_plan rejects leaves the job idle and without records.
  if (!segment_plan(length, 1)) {
    platform::debug_printf("core: %llu bytes cannot be cut into segments: %s\n",
                           static_cast<unsigned long long>(length), address_.c_str());
    return;
  }
  DataVault* store = node_ ? node_->records.load() : nullptr;
  if (store) {
    std::string name = name_;
    if (files_) {
      identity_.length = length;
      // own_name tries candidate names; the callback claims each candidate's status key, and an
      // empty result means no name could be had.
      name = files_->own_name(name_, identity_, [&](const std::string& candidate) {
        return node_->status_keys.claim(::status_key(candidate));
      });
    } else if (!node_->status_keys.claim(key_)) {
      name.clear();
    }
    if (name.empty()) {
      platform::debug_printf("status key %s already in use by another download\n", key_.c_str());
      return;
    }
    // A different name moves the status key and the scheduler's name with it, before any record is
    // made under the key.
    if (name != name_) {
      platform::debug_printf(
          "core: %s takes the cache file name %s (%s is another video's or download's)\n",
          address_.c_str(), name.c_str(), name_.c_str());
      name_ = name;
      key_ = ::status_key(name);
      scheduler_.set_name(name);
    }
    // From here the destructor releases key_, and register_records() writes into store.
    key_claimed_ = true;
    records_ = store;
  }
  if (files_) {
    // A rid learnt by identify() takes precedence; otherwise the file manager gives the rid of the
    // cached file.
    if (!identity_.id.empty())
      scheduler_.rid_ref() = identity_.id;
    else
      files_->resource_id(name_, scheduler_.rid_ref());
  }
  // Stored before add_http_downloader(), which passes it to the source.
  file_length_.store(length);
  register_records();
  add_http_downloader(address_);
  scheduler_.set_url(address_);
  scheduler_.plan_segments(length);
}

void downloader_manager::register_records() {
  if (!records_) return;
  // A fresh status record under key_. Without records_ nothing is registered, and
  // add_http_downloader() adds no source.
  records_->getDownloadStatusInfo()->SetDownloadStatus(key_, status{});
  auto* info = new _STRU_DOWNLOAD_INFO;
  // A cached file of the same name registered its record at the scan: that one is used.
  if (!records_->getHttpDownloaderList()->setDownLoader(key_, info)) delete info;
  // Makes unregister_records() and download_tick() act on this job.
  started_ = true;
}

void downloader_manager::add_http_downloader(const std::string& address) {
  auto source = std::make_unique<http_downloader>();
  _STRU_DOWNLOAD_INFO* info =
      records_ ? records_->getHttpDownloaderList()->getDownLoader(key_) : nullptr;
  // Without a downloader record there is nowhere to keep the source, and the job gets no HTTP
  // source.
  if (!info) return;
  source->set_source(address, int64_t(file_length_.load()));
  source->set_sink(&scheduler_);
  source->set_failure_log(failures_);
  if (node_) source->set_run_end_flag(node_->assignment_wanted);
  info->http_sources.push_back(std::move(source));
}

void downloader_manager::unregister_records() {
  if (!started_ || !records_) return;
  // Cleared first, so a second call does nothing.
  started_ = false;
  CDownloaderList* list = records_->getHttpDownloaderList();
  if (_STRU_DOWNLOAD_INFO* info = list->getDownLoader(key_)) {
    // Stopped before the partial file goes, so that no transfer writes it anew.
    for (auto& source : info->http_sources) source->stop();
    // Fewer done segments than planned means the file is partial and is removed, unless the
    // scheduler found it to be another video's.
    if (scheduler_.done_count() < info->segment_count) {
      // A file found to be another video's is left to it, whole.
      if (files_ && !scheduler_.refuted()) files_->remove(name_);
    } else {
      // The player may have read the last unit and left while its segment was still being
      // checked: the tick that would have finished the file never comes for this job.
      scheduler_.finish_if_done();
    }
    info->http_sources.clear();
    list->delDownLoader(key_);
    delete info;
  }
  // The record of the file the job moved to, if any, goes as well.
  if (!file_key_.empty()) {
    if (_STRU_DOWNLOAD_INFO* own = list->getDownLoader(file_key_)) {
      list->delDownLoader(file_key_);
      delete own;
    }
  }
  records_->getDownloadStatusInfo()->DelDownloadStatus(key_);
}

void downloader_manager::leave_file() {
  // A job that ran out of names never tries again.
  if (stranded_ || !files_ || !node_) return;
  const std::string old = scheduler_.file_name();
  // The leaf name goes into identity_.left, so the name just left is in the record of what the job
  // left.
  identity_.left.insert(old.substr(old.rfind('/') + 1));
  identity_.length = file_length_.load();
  // A job that started without telling its file apart still judges partial files by its rid.
  if (identity_.id.empty()) identity_.id = scheduler_.resource();
  // The sources write into the file they were given: they end before the job moves.
  if (_STRU_DOWNLOAD_INFO* info = records_->getHttpDownloaderList()->getDownLoader(key_))
    for (auto& source : info->http_sources) source->stop();
  bool found = false;
  const std::string name = files_->leave(
      old, identity_,
      [&](const std::string& candidate) {
        return node_->status_keys.claim(::status_key(candidate));
      },
      found);
  // The sources are already stopped, so a stranded job fetches nothing more.
  if (name.empty()) {
    stranded_ = true;
    platform::debug_printf("core: %s has no cache file name left, it plays nothing more\n",
                           address_.c_str());
    return;
  }
  // The key and record from an earlier move are released before the new key is taken.
  if (!file_key_.empty()) {
    node_->status_keys.release(file_key_);
    CDownloaderList* list = records_->getHttpDownloaderList();
    if (_STRU_DOWNLOAD_INFO* own = list->getDownLoader(file_key_)) {
      list->delDownLoader(file_key_);
      delete own;
    }
  }
  file_key_ = ::status_key(name);
  platform::debug_printf("core: %s leaves %s to its video and goes on in %s\n", address_.c_str(),
                         old.c_str(), name.c_str());
  name_ = name;
  // found is passed on to the scheduler with the new name.
  scheduler_.move_to(name, found);
  node_->want_assignment();
}

void downloader_manager::download_tick(uint32_t t) {
  if (!started_ || !records_) return;
  bool report_due = false;
  {
    guard g(this);
    // A refuted file is left before this tick hands out any work.
    if (scheduler_.refuted()) leave_file();
    status* record = records_->getDownloadStatusInfo()->GetDownloadStatus(key_);
    if (!record) return;
    // The heartbeat calls every 20 ticks, so this holds on one call in fifty, once a second.
    const bool second = t % 1000 == 0;
    if (second) {
      *record = status{};
      record->total_filelength = file_length_.load();
      record->total_downloaded = scheduler_.downloaded_bytes();
      record->p2p_download_count = p2p_->download_peer_count();
      record->p2p_download_speed = p2p_->speed();
    }
    scheduler_.scheduler_tick(t);
    // The peer source is set up once, as soon as the scheduler has a rid.
    if (!p2p_started_ && scheduler_.has_rid()) {
      p2p_started_ = true;
      p2p_->set_source(address_, int64_t(file_length_.load()));
      p2p_->set_sink(&scheduler_.peer_sink());
      p2p_->set_rid(scheduler_.resource());
    }
    _STRU_DOWNLOAD_INFO* info = records_->getHttpDownloaderList()->getDownLoader(key_);
    if (!info) return;
    for (auto& source : info->http_sources) {
      source->tick(t);
      offer_http_work(*source, t);
      if (second) {
        record->http_accelerator_count += 1;
        record->http_download_speed += source->speed();
      }
    }
    if (p2p_started_) {
      // The peer source gets work only after the cache file is taken up.
      if (file_taken_.load()) scheduler_.assign_work(p2p_.get(), t, 1.0f, 1);
      p2p_->tick(t);
    }
    total_speed_ = record->p2p_download_speed + record->http_download_speed;
    // Every 30 s, and only while some HTTP source was counted on this tick.
    report_due = t % 30000 == 0 && record->http_accelerator_count >= 1;
  }
  // Woken after the guard is released, so the report can take the job's lock.
  if (report_due) {
    report_.wake();
    platform::Sleep(10);
  }
}

void downloader_manager::offer_http_work(http_downloader& source, uint32_t t) {
  // Nothing is fetched before the download has taken up its cache file: what the file holds is
  // not fetched again.
  if (!file_taken_.load()) return;
  // An HTTP source gets new work only when it is idle and the peers bring less than 200 KB/s.
  if (source.idle() && p2p_->speed() < kP2pBusySpeed) scheduler_.assign_work(&source, t, 1.0f, 0);
}

void downloader_manager::assign_http_work(uint32_t t) {
  if (!started_ || !records_) return;
  guard g(this);
  // No status record means the records are gone, and no work is handed out.
  if (!records_->getDownloadStatusInfo()->GetDownloadStatus(key_)) return;
  _STRU_DOWNLOAD_INFO* info = records_->getHttpDownloaderList()->getDownLoader(key_);
  if (!info) return;
  for (auto& source : info->http_sources) offer_http_work(*source, t);
}

int downloader_manager::read(uint32_t offset_low, uint32_t offset_high, char* buffer, int size,
                             int seek) {
  return scheduler_.scheduler_read(offset_low, offset_high, buffer, size, seek);
}

float downloader_manager::total_speed() {
  guard g(this);
  return total_speed_;
}

status downloader_manager::copy_record(const status* record) {
  // The copy is taken under the guard, so download_tick() cannot be rewriting the record halfway.
  guard g(this);
  return *record;
}

void downloader_manager::set_report_rid(const std::string& text) {
  guard g(this);
  report_rid_ = text;
}

std::string downloader_manager::report_rid() {
  guard g(this);
  return report_rid_;
}
