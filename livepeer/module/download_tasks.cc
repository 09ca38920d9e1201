// The download module's task check: meta.dat and segments from the HTTP source, the feed to the
// sink in start-frame order, and the drop of the oldest segment beyond the cache count.
#include <cstring>
#include <iterator>
#include <vector>

#include "module/down_file_parser.h"
#include "net/net_helpers.h"
#include "module/download_module.h"
#include "peers/peer_messages.h"
#include "platform/log.h"
#include "module/segment_format.h"
#include "shared/coding.h"
#include "module/storage.h"

namespace livepeer {

// The download time given to each source task: download_use_time when it is set, otherwise
// cache_interval times down_coefficient, multiplied in 64 bits before the cast. With the defaults
// that is 20 * 2000 = 40000 ms.
int32_t C_download_module::task_timeout() const {
  const int32_t t = setting("source_info", "download_use_time", 0);
  if (t != 0) return t;
  return int32_t(int64_t(setting("global_config", "cache_interval", 20)) *
                 setting("source_info", "down_coefficient", 2000));
}

// The buffered time as the sink reports it for this stream; 0 while there is no sink.
int32_t C_download_module::buffered() const { return sink_ ? sink_->stream_stat(ids()) : 0; }

// Counts the listed segments after the last fed one that are still incomplete. Segments at or
// before the fed start frame are skipped, and while nothing has been fed every listed segment
// counts. http_schedule compares the result with lan_rank_.
int32_t C_download_module::pending_count() {
  if (!storage_) return 0;
  std::vector<int64_t> starts = std::vector<int64_t>(size_t(kMaxListedSegments));
  const int32_t n = storage_->list_starts(starts.data(), int32_t(starts.size()));
  int32_t pending = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t s = starts[size_t(i)];
    if (!fed_segment_.empty() && s <= *fed_segment_.begin()) continue;
    if (!is_complete(storage_->get(s))) ++pending;
  }
  return pending;
}

namespace {

// Signed: a failure noted later in the pass than `now` was read is still paused.
bool pause_runs(uint32_t failed_at, uint32_t now) {
  // Worked: with failed_at 1005 and now 1000 the signed difference is -5, below the pause, so the
  // pause still runs. Taken unsigned, it would wrap to about 4.29e9 and end the pause at once.
  return int32_t(now - failed_at) < int32_t(C_download_module::kRetryPause);
}

}  // namespace

// Start frame -1 stands for meta.dat, as meta_check uses it.
bool C_download_module::retry_paused(int64_t start_frame, uint32_t now) const {
  auto it = retry_after_.find(start_frame);
  return it != retry_after_.end() && pause_runs(it->second, now);
}

// kMetaState 1 means a meta.dat request is out and 2 means the file has arrived. on_source_data
// puts 1 back to 0 when the request fails, so this path asks again once the retry pause is over.
void C_download_module::meta_check(uint32_t now) {
  if (meta_data_) return;
  if (counters_.get(counter_names::kMetaState) > 0) return;
  counters_.set(counter_names::kMetaState, counters_.get(counter_names::kMetaState));
  if (source_path_.empty()) return;
  // A failed meta.dat is asked for again only after a pause, so a missing file is not hammered.
  if (retry_paused(-1, now)) return;
  // The source is made on the first meta.dat attempt and kept; later passes reuse it.
  if (!source_) {
    source_params p;
    p.path = source_path_;
    uint32_t ip;
    uint16_t port = 80;
    // Whatever the parse wrote, a failed parse leaves the port at 80.
    if (!parse_ip_port(params_.http_source, 80, ip, port)) port = 80;
    p.port = port;
    p.raw_http_source =
        params_.raw_http_source.empty() ? params_.http_source : params_.raw_http_source;
    p.tcp = nat_.get();
    p.handler = this;
    p.parsers = this;
    p.parameter_text = params_.parameter_text;
    p.clock = env_.clock;
    source_.reset(env_.make_source(p));
    // When make_source gives null, the meta state stays as it was and the next pass tries again.
    if (!source_) return;
    if (!params_.parameter_text.empty()) source_->set_parameters(params_.parameter_text);
  }
  source_task* task = source_->create_task(-1, task_timeout());
  if (task) {
    // Jobs are keyed by {start frame, 0}: meta.dat uses frame -1 with kind 1, segments use kind 2.
    // http_tasks_ maps the source's handle back to that key, so on_source_data and end_task can
    // find the job.
    http_job& job = http_jobs_[job_key{-1, 0}];
    job = http_job{};
    job.task = task;
    job.kind = 1;
    job.start_frame = -1;
    job.start_tick = now;
    http_tasks_[task] = job_key{-1, 0};
    activity_.http.start();
  }
  counters_.set(counter_names::kMetaState, 1);
}

// Above the protected buffer time (150 s by default, in ms), a segment is scheduled only while
// fewer incomplete segments are pending than lan_rank_. Even then the segment needs at least four
// later segments, and there must be at most five ready peers.
void C_download_module::http_schedule(uint32_t now) {
  if (!storage_) return;
  const int32_t protect = setting("download_info", "protected_buf_time", 150) * 1000;
  const int32_t buf = buffered();
  if (buf > protect && pending_count() < lan_rank_) return;
  if (!source_) return;
  if (int32_t(http_jobs_.size()) >= setting("download_info", "max_http_task", 1)) return;
  int64_t chosen = 0;
  if (!choose_http_segment(now, &chosen)) return;
  if (buf > protect) {
    // The walk stops once four later segments are counted: 'after' reaches 4 only when at least
    // four follow the chosen one.
    int32_t after = 0;
    for (int64_t s = storage_->next_start(chosen); s != -1 && after <= 3; s = storage_->next_start(s))
      ++after;
    if (after <= 3 || ready_peers_.size() > 5) return;
  }
  source_task* task = source_->create_task(chosen, task_timeout());
  if (!task) return;
  http_job& job = http_jobs_[job_key{chosen, 0}];
  job = http_job{};
  job.task = task;
  job.kind = 2;
  job.start_frame = chosen;
  job.start_tick = now;
  http_tasks_[task] = job_key{chosen, 0};
  activity_.http.start();
}

// Walks the listed segments in listing order, skipping those with a job or a running retry pause.
// A segment with no file or no bitmap is chosen at once. Otherwise it is chosen only when the
// buffer is below the protected time, the file is incomplete, and either the ready peers together
// lack some block or the buffer is below the danger time.
bool C_download_module::choose_http_segment(uint32_t now, int64_t* chosen) {
  const int32_t protect = setting("download_info", "protected_buf_time", 150) * 1000;
  const int32_t danger = setting("download_info", "danger_buf_time", 110) * 1000;
  const int32_t buf = buffered();
  std::vector<int64_t> starts = std::vector<int64_t>(size_t(kListWindow));
  const int32_t n = storage_ ? storage_->list_starts(starts.data(), kListWindow) : 0;
  if (n <= 0) return false;
  // Above the danger time, with ready peers, HTTP is left alone while a LAN leader exists, an HTTP
  // download runs, or the other peers deliver at least fine_speed.
  if (buf > danger && !ready_peers_.empty() &&
      (activity_.lan_leader != 0 || activity_.http.active() ||
       (activity_.other_peers.active() &&
        int64_t(activity_.other_peers.rate()) >= activity_.fine_speed)))
    return false;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t s = starts[size_t(i)];
    if (http_jobs_.count(job_key{s, 0})) continue;
    if (retry_paused(s, now)) continue;
    I_file* f = storage_->get(s);
    const bool no_header = !f || !f->bitmap();
    if (no_header ||
        (buf < protect && !is_complete(f) && (!peer_blocks(s).complete() || buf < danger))) {
      *chosen = s;
      return true;
    }
  }
  return false;
}

void C_download_module::http_decision(uint32_t now) {
  if (!storage_) return;
  int32_t max = setting("download_info", "max_http_task", 1);
  if (max < 1) max = 1;
  const size_t requests = peer_requests_.size();
  // Nothing is added while the HTTP jobs are at their maximum and every ready peer, or
  // max_p2p_task peers, already has a request.
  if (int32_t(http_jobs_.size()) == max &&
      (requests == ready_peers_.size() ||
       int64_t(requests) == setting("download_info", "max_p2p_task", 10)))
    return;
  const int32_t protect = setting("download_info", "protected_buf_time", 150) * 1000;
  // Without ready peers, HTTP is the only way in, so a job is added whenever the buffer is below
  // the protected time.
  if (ready_peers_.empty()) {
    if (buffered() < protect && int32_t(http_jobs_.size()) < max) http_schedule(now);
    return;
  }
  int64_t next = fed_segment_.empty() ? -1 : storage_->next_start(*fed_segment_.begin());
  if (next == -1) next = storage_->first_start();
  if (next == 0) return;
  // After start_check_time (60 s) from the first answer, HTTP is added only when the current rate
  // falls more than a tenth below the peak. For example, with peak 1000: current 950 gives 50*10 =
  // 500 < 1000 and returns; current 850 gives 1500, so a job is scheduled.
  if (uint32_t(now - first_answer_tick_) >=
      uint32_t(setting("download_info", "start_check_time", 60)) * 1000) {
    const int64_t current = int64_t(http_down_.rate(now)) + peer_down_.rate(now);
    const int64_t peak = all_recv_.peak();
    if (current >= peak || (peak - current) * 10 < peak) return;
  }
  http_schedule(now);
}

void C_download_module::send_to_ready(const uint8_t* frame, uint32_t length) {
  for (auto& [c, ctx] : ready_peers_) send_to_peer(ctx.get(), frame, length);
}

void C_download_module::on_source_size(source_task* task, int64_t size) {
  auto t = http_tasks_.find(task);
  if (t == http_tasks_.end()) return;
  auto j = http_jobs_.find(t->second);
  if (j == http_jobs_.end()) return;
  // A size outside (0, INT32_MAX] becomes -1, so on_source_data waits for the end call instead of
  // comparing counts.
  j->second.expected_size = size > 0 && size <= INT32_MAX ? int32_t(size) : -1;
}

// Both maps are cleared before cancel_task. activity_.http.end() pairs with the start() done by
// meta_check and http_schedule.
void C_download_module::end_task(source_task* task) {
  auto t = http_tasks_.find(task);
  if (t != http_tasks_.end()) {
    http_jobs_.erase(t->second);
    http_tasks_.erase(t);
  }
  if (source_) source_->cancel_task(task);
  activity_.http.end();
}

// A table that fails to read leaves the file untouched. Otherwise the file is sized to the whole
// segment, the header and every block are stored at their table offsets, and ready peers are told
// the whole segment is held.
void C_download_module::store_segment(I_file* f, const uint8_t* data, uint32_t size) {
  segment_table t;
  if (read_segment_table(data, size, &t) != table_status::ok) return;
  if (!f->alloc(int32_t(size)) || !f->set_header(data, t.header_length, peer_id{})) return;
  for (int32_t i = 0; i < t.n; ++i)
    f->put_block(t.frame(i), data + t.block_start(i), t.block_size(i), peer_id{});
  const std::vector<uint8_t> have = encode_segment_have(f->start_frame(), f->total_size(), t.n);
  send_to_ready(have.data(), uint32_t(have.size()));
}

void C_download_module::on_source_data(source_task* task, const uint8_t* data, uint32_t length) {
  auto t = http_tasks_.find(task);
  if (t == http_tasks_.end()) return;
  auto j = http_jobs_.find(t->second);
  // A task whose job is gone is dropped and cancelled.
  if (j == http_jobs_.end()) {
    http_tasks_.erase(t);
    if (source_) source_->cancel_task(task);
    return;
  }
  http_job& job = j->second;
  const uint32_t now = tick();
  // A segment that storage no longer holds falls through to the failure path below.
  I_file* file = storage_ && job.kind == 2 ? storage_->get(job.start_frame) : nullptr;
  // The end call carries null data and length 0; with no bytes received, the same call is a
  // failure.
  const bool finished = data == nullptr && length == 0 && job.received_count > 0;
  if (file || job.kind == 1) {
    if (data && length > 0) {
      job.received.append(data, length);
      job.received_count += int32_t(length);
      activity_.http.add(length);
      // With a known size, processing starts as soon as the count reaches it; without one, it
      // waits for the end call.
      if (job.expected_size <= 0 || job.received_count < job.expected_size) return;
    }
    if ((data && length > 0) || finished) {
      // Everything needed later is copied out first, because end_task destroys the job and its
      // buffer.
      std::vector<uint8_t> bytes(job.received.size());
      job.received.peek(bytes.data(), uint32_t(bytes.size()));
      const bool complete_before = is_complete(file);
      const int64_t frame = job.start_frame;
      const uint32_t kind = job.kind;
      const uint32_t start_tick = job.start_tick;
      const uint32_t received = uint32_t(bytes.size());
      bool good = true;
      if (kind == 2) {
        good = check_segment(bytes.data(), bytes.size());
        if (good)
          store_segment(file, bytes.data(), uint32_t(bytes.size()));
        else
          platform::out_printf("segment %016llX of %s failed its check; fetched again later\n",
                               static_cast<unsigned long long>(frame), params_.stream_id.c_str());
      } else {
        // At least one byte is allocated, so an empty meta.dat still leaves meta_data_ non-null.
        meta_data_.reset(new uint8_t[bytes.size() ? bytes.size() : 1]);
        std::memcpy(meta_data_.get(), bytes.data(), bytes.size());
        meta_size_ = uint32_t(bytes.size());
        counters_.set(counter_names::kMetaState, 2);
        if (sink_) sink_->on_segment(segment_feed{meta_data_.get(), meta_size_, ids()});
      }
      end_task(task);  // `job` is gone from here on
      // Success clears the frame's pause; a failed check starts one, which choose_http_segment
      // honours.
      if (good)
        retry_after_.erase(frame);
      else
        retry_after_[frame] = now;
      // A span of 0 counts as 1 ms. For example, 500000 bytes in 250 ms give 2000000 bytes per
      // second.
      const uint32_t span = now - start_tick ? now - start_tick : 1;
      const int64_t rate = int64_t(uint64_t(received) * 1000 / span);
      if (rate > counters_.get(counter_names::kMaxHttpBw))
        counters_.set(counter_names::kMaxHttpBw, rate);
      if (kind == 2 && storage_) {
        I_file* f = storage_->get(frame);
        // A segment is counted once, and only when this download turned it from incomplete to
        // complete.
        if (!complete_before && is_complete(f)) {
          counters_.add(counter_names::kAllDownFiles, 1);
          counters_.add(counter_names::kHttpDownFiles, 1);
          counters_.add(counter_names::kHttpDownSize, f->total_size());
        }
      }
      return;
    }
    if (job.kind == 1 && counters_.get(counter_names::kMetaState) == 1)
      counters_.set(counter_names::kMetaState, 0);
  }
  // The task failed (the source reports every failure with length 0, so no answer code reaches
  // here and no segment is removed for one).
  retry_after_[job.start_frame] = now;
  // The pause is noted before end_task, which erases the job that start_frame is read from.
  end_task(task);
}

// fed_segment_ keeps only the last fed start frame; pending_count and feed_next_segment work from
// it.
void C_download_module::feed_segment(I_file* file) {
  if (sink_) sink_->on_segment(segment_feed{file->buffer(), uint32_t(file->total_size()), ids()});
  fed_segment_.clear();
  fed_segment_.insert(file->start_frame());
}

// Nothing is fed before meta.dat. After that, each pass feeds at most the next stored segment, and
// only when it is complete, so segments reach the sink in order and an incomplete one holds back
// the feed.
void C_download_module::feed_next_segment(uint32_t now) {
  if (!meta_data_ || !storage_ || storage_->count() == 0) return;
  if (fed_segment_.empty()) {
    I_file* f = storage_->get(storage_->first_start());
    if (!is_complete(f)) return;
    first_feed_tick_ = now;
    feed_segment(f);
    return;
  }
  const int64_t next = storage_->next_start(*fed_segment_.begin());
  if (next == -1) return;
  I_file* f = storage_->get(next);
  if (is_complete(f)) feed_segment(f);
}

void C_download_module::task_drop(uint32_t now) {
  if (!storage_ || !timers_.due("task_drop", now)) return;
  std::vector<int64_t> starts = std::vector<int64_t>(size_t(kListWindow));
  const int32_t count = storage_->list_starts(starts.data(), kListWindow);
  int32_t cache = setting("download_info", "cache_count", 0);
  // With no download_info value the limit is twice the global cache_count: 15 gives 30.
  if (cache == 0) cache = setting("global_config", "cache_count", 15) * 2;
  if (count <= cache || count <= 0) return;
  const int64_t first = starts[0];
  I_file* f = storage_->get(first);
  const bool had_bitmap = f && f->bitmap();
  // Only an incomplete segment can still have an HTTP job to end.
  if (!is_complete(f)) {
    auto j = http_jobs_.find(job_key{first, 0});
    if (j != http_jobs_.end()) end_task(j->second.task);
  }
  for (auto it = peer_requests_.begin(); it != peer_requests_.end();) {
    if (it->second.start_frame == first)
      it = peer_requests_.erase(it);
    else
      ++it;
  }
  // Request ids whose request was removed above go too.
  for (auto it = request_ids_.begin(); it != request_ids_.end();) {
    if (!peer_requests_.count(it->second))
      it = request_ids_.erase(it);
    else
      ++it;
  }
  storage_->remove_first();
  // The next listing may bring the dropped segment back: it keeps the rest of its pause. Pauses
  // that have run out go, so the table holds only the failures of the last second.
  for (auto it = retry_after_.begin(); it != retry_after_.end();)
    it = pause_runs(it->second, now) ? std::next(it) : retry_after_.erase(it);
  // A drop is sent only when a bitmap existed, since peers are told of segments through their
  // bitmaps.
  if (had_bitmap) {
    const std::vector<uint8_t> drop = encode_segment_drop(first);
    send_to_ready(drop.data(), uint32_t(drop.size()));
  }
}

// Null when allocation fails, which the source passes on as a null task.
I_download_file_parser* C_download_module::create_parser() {
  return new (std::nothrow) C_down_file_parser(std::string());
}

}  // namespace livepeer
