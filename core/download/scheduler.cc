#include "download/scheduler.h"

#include <cstring>
#include <vector>

#include "datavault/data_vault.h"
#include "peers/node_context.h"
#include "platform/log.h"
#include "download/http_downloader.h"
#include "base/segment_plan.h"
#include "shared/md5.h"
#include "base/stream.h"
#include "base/stru_download_info.h"

namespace {

uint64_t bit(uint32_t i) { return uint64_t(1) << i; }
uint32_t low(uint64_t v) { return uint32_t(v); }
uint32_t high(uint64_t v) { return uint32_t(v >> 32); }

}  // namespace

scheduler::~scheduler() { hasher_.stop(); }

DataVault* scheduler::records() const { return node_ ? node_->records.load() : nullptr; }

_STRU_DOWNLOAD_INFO* scheduler::record() const {
  DataVault* store = records();
  return store ? store->getHttpDownloaderList()->getDownLoader(records_key_) : nullptr;
}

bool scheduler::layout(uint32_t& count, uint32_t& size) const {
  _STRU_DOWNLOAD_INFO* info = record();
  if (!info || !blocks_) return false;
  count = info->segment_count;
  size = info->segment_size;
  // The tables were cut by the plan; a record that says otherwise is not followed.
  return count == block_count_ && size == segment_size_;
}

void scheduler::set_node(node_context* node) {
  node_ = node;
  if (!index_ && node) index_ = &node->index;
}

void scheduler::set_url(const std::string& address) {
  address_without_query_ = address.substr(0, address.find('?'));
  size_t slash = name_.rfind('/');
  records_key_ = slash == std::string::npos ? name_ : name_.substr(slash + 1);
}

void scheduler::plan_segments(uint64_t length) {
  file_length_.store(length);
  play_position_.store(0);
  _STRU_DOWNLOAD_INFO* info = record();
  if (!info) return;
  auto plan = segment_plan(length, uint32_t(info->http_sources.size()));
  if (!plan) return;
  info->segment_count = plan->count;
  info->segment_size = plan->size;
  if (blocks_) return;
  const uint32_t per_segment = plan->size / kUnitSize;
  units_.reset(new unit_record[size_t(plan->count) * per_segment]);
  blocks_.reset(new block[plan->count]);
  block_count_ = plan->count;
  segment_size_ = plan->size;
  for (uint32_t i = 0; i < plan->count; ++i) {
    block& b = blocks_[i];
    b.offset = uint64_t(i) * plan->size;
    uint64_t rest = length - b.offset;
    b.length = uint32_t(rest < plan->size ? rest : plan->size);
    b.unit_count = (b.length + kUnitSize - 1) / kUnitSize;
    b.units = &units_[size_t(i) * per_segment];
    for (uint32_t k = 0; k < b.unit_count; ++k) b.units[k].offset = b.offset + uint64_t(k) * kUnitSize;
    b.restart_digest();
  }
}

unit_record* scheduler::unit_at(uint64_t offset) const {
  if (!blocks_ || offset >= file_length_.load()) return nullptr;
  uint64_t i = offset / segment_size_;
  if (i >= block_count_) return nullptr;
  block& b = blocks_[i];
  uint64_t k = (offset - b.offset) / kUnitSize;
  return k < b.unit_count ? &b.units[k] : nullptr;
}

void scheduler::assign_work(downloader* source, uint32_t tick, float, int mode) {
  const uint64_t length = file_length_.load();
  uint32_t count = 0, size = 0;
  if (!source || length == 0 || !layout(count, size) || refuted_.load()) return;
  if (found_file_.load()) {
    guard g(this);
    // Before anything is fetched into a found file (the passes between two ticks come first).
    ask_index_once();
    vet_found_file();
    if (refuted_.load()) return;
  }
  if (uint32_t(__builtin_popcountll(done_bitmap_.load())) >= count) return;
  _STRU_DOWNLOAD_INFO* info = record();
  const uint64_t play = play_position_.load();
  const uint32_t p = uint32_t(play / size);
  for (uint32_t i = p; i < count; ++i) {
    if (i >= kMaxSegments) return;
    if (done_bitmap_.load() & bit(i)) continue;
    uint64_t start = uint64_t(i) * size;
    if (play > start) start = play;
    if (take_segment(i, start, source, tick, mode, info)) return;
  }
  // Then what lies behind, from the start: the play segment last, from its first byte, for the
  // units before the play position (a seek into its middle, or a failed run that freed it whole).
  for (uint32_t i = 0; i <= p && i < count; ++i) {
    if (done_bitmap_.load() & bit(i)) continue;
    if (take_segment(i, uint64_t(i) * size, source, tick, mode, info)) return;
  }
}

bool scheduler::take_segment(uint32_t i, uint64_t start, downloader* source, uint32_t tick,
                             int mode, _STRU_DOWNLOAD_INFO* info) {
  block& b = blocks_[i];
  if (mode == kHttp) {
    if (cached(i)) {
      done_bitmap_.fetch_or(bit(i));
      return false;
    }
    // Nothing is fetched into a file that turned out to be another video's.
    if (refuted_.load()) return true;
    if (seek_mark_) {
      // A seek: the running runs are abandoned and the segment they were on starts over.
      stop_http_sources(info);
      blocks_[current_segment_].reset(0);
      seek_mark_ = 0;
    }
    if (!block_assign(b, start, source, tick, mode)) return false;
    current_segment_ = i;
    return true;
  }
  if (b.taken.load() || b.origin_only.load()) return false;
  return block_assign(b, start, source, tick, mode);
}

bool scheduler::cached(uint32_t i) {
  if (!files_) return false;
  const block& b = blocks_[i];
  uint8_t digest[16];
  bool recorded = false;
  // Asked for the segment's last byte: a file shorter than the video holds no segment it ends in.
  const uint64_t last = b.offset + (b.length > 0 ? b.length - 1 : 0);
  if (!files_->holds_segment(name_, last, digest, recorded)) return false;
  guard g(this);
  found_mask_ |= bit(i);
  if (!recorded) {
    // A finished file keeps no digest of its segments: its bytes are checked as they are first
    // played, once the index server's digests are there.
    if (!(kept_mask_ & bit(i))) unchecked_mask_ |= bit(i);
    return true;
  }
  // Its record may have been made on trust, before the index server's digests came (and the
  // process may have stopped before they did): it is held to them like a segment checked now.
  if (have_digests() && (i >= md5_.count || std::memcmp(md5_.digests[i], digest, 16) != 0)) {
    if (found_file_.load()) {
      refute(i, "does not match the index server's digest");
      return false;
    }
    platform::debug_printf("scheduler: segment %u of %s in the cache does not match the index "
                           "server's digest, fetching it again\n",
                           i, name_.c_str());
    files_->forget_segment(name_, rid_, b.offset);
    return false;
  }
  std::memcpy(kept_[i], digest, 16);
  kept_mask_ |= bit(i);
  if (unknown_) std::memcpy(md5_.digests[i], digest, 16);
  return true;
}

void scheduler::refute(uint32_t i, const char* what) {
  if (refuted_.exchange(true)) return;
  platform::debug_printf("scheduler: segment %u of the cache file %s %s: the file is another "
                         "video's, left to it\n",
                         i, name_.c_str(), what);
}

void scheduler::vet_found_file() {
  if (vetted_ || !have_digests() || !files_) return;
  vetted_ = true;
  for (uint32_t i = 0; i < block_count_; ++i) {
    const block& b = blocks_[i];
    uint8_t digest[16];
    bool recorded = false;
    if (!files_->holds_segment(name_, b.offset + (b.length > 0 ? b.length - 1 : 0), digest,
                               recorded) ||
        !recorded)
      continue;
    if (i >= md5_.count || std::memcmp(md5_.digests[i], digest, 16) != 0) {
      refute(i, "does not match the index server's digest");
      return;
    }
  }
}

bool scheduler::vouch(uint32_t i) {
  if (!(unchecked_mask_ & bit(i))) return true;
  // A read may come before the first tick: the answer the job waited for is asked now.
  ask_index_once();
  if (!have_digests()) return true;
  // One check at a time: a read of another segment meanwhile asks again at a later read.
  if (vouching_) return false;
  const block& b = blocks_[i];
  segment_hasher::request r;
  r.name = name_;
  r.id = rid_;
  r.offset = b.offset;
  r.length = b.length;
  r.segment = i;
  r.generation = file_generation_;
  if (files_ && hasher_.start(files_, r)) {
    vouching_ = true;
    return false;
  }
  if (files_ && hasher_.usable()) return false;
  // No thread to hash on: hashed here, the locks held.
  uint8_t digest[16];
  bool not_now = false;
  const stream::outcome read_back = digest_of(i, digest, not_now);
  return vouched(i, read_back, not_now, digest);
}

void scheduler::take_vouch(const segment_hasher::result& r) {
  guard g(this);
  vouching_ = false;
  const uint32_t i = r.asked.segment;
  // The job may have moved to another file, lost its file or refuted it, or had the segment
  // fetched anew, while the hash ran: the result is of bytes it no longer serves.
  if (r.asked.name != name_ || r.asked.generation != file_generation_ || refuted_.load() ||
      i >= block_count_ || !(unchecked_mask_ & bit(i)) || !(done_bitmap_.load() & bit(i)))
    return;
  vouched(i, r.outcome, r.not_now, r.digest);
}

bool scheduler::vouched(uint32_t i, stream::outcome read_back, bool not_now,
                        const uint8_t digest[16]) {
  if (read_back == stream::outcome::lost) {
    file_lost();
    return false;
  }
  // Tried again at a later read.
  if (not_now) return false;
  if (read_back != stream::outcome::stored) {
    unchecked_mask_ &= ~bit(i);
    segment_missing(i);
    return false;
  }
  if (i >= md5_.count || std::memcmp(md5_.digests[i], digest, 16) != 0) {
    refute(i, "fails the index server's digest");
    return false;
  }
  unchecked_mask_ &= ~bit(i);
  std::memcpy(kept_[i], digest, 16);
  kept_mask_ |= bit(i);
  return true;
}

bool scheduler::vouching() {
  guard g(this);
  return vouching_;
}

std::string scheduler::file_name() {
  guard g(this);
  return name_;
}

bool scheduler::refuted() { return refuted_.load(); }

void scheduler::move_to(const std::string& name, bool found) {
  guard g(this);
  platform::debug_printf("scheduler: %s moves to the cache file %s\n", name_.c_str(),
                         name.c_str());
  name_ = name;
  for (uint32_t i = 0; i < block_count_; ++i) blocks_[i].reset(0);
  done_bitmap_.store(0);
  kept_mask_ = found_mask_ = unchecked_mask_ = recheck_mask_ = unrecorded_mask_ = 0;
  std::memset(check_failures_, 0, sizeof check_failures_);
  found_file_.store(found);
  rid_doubted_ = true;
  vetted_ = false;
  finished_ = 0;
  complete_retry_ = false;
  current_segment_ = 0;
  seek_mark_ = 0;
  refuted_.store(false);
}

void scheduler::file_lost() {
  guard g(this);
  platform::debug_printf("scheduler: the cache file of %s is gone, fetching what it held again\n",
                         name_.c_str());
  for (uint32_t i = 0; i < block_count_; ++i) blocks_[i].reset(0);
  done_bitmap_.store(0);
  kept_mask_ = found_mask_ = unchecked_mask_ = unrecorded_mask_ = 0;
  finished_ = 0;
  ++file_generation_;
}

void scheduler::segment_missing(uint32_t i) {
  platform::debug_printf("scheduler: the cache file of %s does not hold segment %u, fetching it "
                         "again\n",
                         name_.c_str(), i);
  done_bitmap_.fetch_and(~bit(i));
  blocks_[i].reset(0);
  // A finished video whose file went meanwhile (a peer's read found it unreadable) is finished
  // again once it is back whole, in a file of its own name.
  finished_ = 0;
}

void scheduler::stop_http_sources(_STRU_DOWNLOAD_INFO* info) {
  if (!info) return;
  for (auto& source : info->http_sources)
    if (source) source->stop();
}

bool scheduler::block_assign(block& b, uint64_t start, downloader* source, uint32_t tick,
                             int mode) {
  if (b.taken.load() || !b.may_start(tick)) return true;
  const uint64_t j = (start - b.offset) / kUnitSize;
  if (j >= b.unit_count) return false;
  uint32_t e = uint32_t(j);
  while (e < b.unit_count && b.units[e].done.load()) ++e;
  if (e == b.unit_count) return false;
  uint32_t end = e + 1;
  while (end < b.unit_count && !b.units[end].done.load()) ++end;

  if (mode == kPeer) {
    unit_record& u = b.units[e];
    if (u.assigned.load() || u.done.load()) return true;
    // Not right behind a unit still in flight; behind a stored one it may start (a hole that a
    // failed run left between stored units is the peers' to fill).
    if (e > 0 && b.units[e - 1].assigned.load() && !b.units[e - 1].done.load()) return true;
    u.tick.store(tick);
    u.assigned.store(1);
    source->start(low(u.offset), high(u.offset), 1, tick);
    return true;
  }
  // Taken before the run starts: a run can end (and release the block) before start returns.
  b.taken.store(1);
  const uint64_t run = b.offset + uint64_t(e) * kUnitSize;
  if (!source->start(low(run), high(run), (end - e) * kUnitSize, tick)) {
    b.taken.store(0);
    return true;
  }
  for (uint32_t k = e; k < end; ++k) {
    b.units[k].tick.store(tick);
    b.units[k].assigned.store(1);
  }
  return true;
}

bool scheduler::on_data(uint32_t offset_low, uint32_t offset_high, const uint8_t* unit,
                        bool release, int) {
  return take_unit(offset_low, offset_high, unit, release, false);
}

stream::outcome scheduler::store_peer_unit(block& b, uint64_t offset, const uint8_t* unit,
                                           uint32_t n, const rid& id, bool& counted) {
  counted = false;
  // The block's lock keeps an HTTP source from counting the unit between the look and the write.
  block::guard g(&b);
  unit_record& u = b.units[(offset - b.offset) / kUnitSize];
  // A unit asked for before its segment went to the origin only arrives too late to be kept.
  if (u.done.load() || b.origin_only.load()) return stream::outcome::stored;
  std::string name = name_;
  if (files_) {
    const stream::outcome o = files_->write(name, id, offset, unit, n, file_length_.load());
    if (o != stream::outcome::stored) return o;
  }
  u.from_peer.store(1);
  // Handed over before the unit counts: the segment's check then sees these bytes.
  digests_.hash(b.digest, offset, unit, n);
  counted = b.mark_unit_done(offset);
  return stream::outcome::stored;
}

bool scheduler::take_unit(uint32_t offset_low, uint32_t offset_high, const uint8_t* unit,
                          bool release, bool from_peer) {
  const uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
  const uint64_t length = file_length_.load();
  uint32_t count = 0, size = 0;
  if (!unit || !layout(count, size)) return false;
  if (offset >= length || offset % kUnitSize != 0) {
    platform::debug_printf("scheduler: a unit at %llu of %s is not one of its units, dropped\n",
                           static_cast<unsigned long long>(offset), name_.c_str());
    return false;
  }
  const uint32_t i = uint32_t(offset / size);
  const uint64_t rest = length - offset;
  const uint32_t n = rest < kUnitSize ? uint32_t(rest) : kUnitSize;
  std::string name;
  rid id;
  {
    guard g(this);
    name = name_;
    id = file_rid();
  }
  // Not a byte more into a file that turned out to be another video's.
  if (refuted_.load()) return false;
  block& b = blocks_[i];
  bool counted = false;
  stream::outcome stored = stream::outcome::stored;
  if (from_peer)
    stored = store_peer_unit(b, offset, unit, n, id, counted);
  else if (files_)
    stored = files_->write(name, id, offset, unit, n, length);
  if (release) b.taken.store(0);
  if (stored == stream::outcome::lost) {
    file_lost();
    return false;
  }
  if (stored != stream::outcome::stored) {
    // Not counted: the unit is fetched again, a second from now at the earliest.
    b.hold_until((node_ ? node_->now() : 0) + kRetryMs);
    return false;
  }
  if (!from_peer) {
    digests_.hash(b.digest, offset, unit, n);
    counted = b.mark_unit_done(offset);
  }
  if (counted && b.all_units_done()) {
    b.taken.store(0);
    if (verify_segment(offset_low, offset_high)) done_bitmap_.fetch_or(bit(i));
  }
  unit_record* play = unit_at(play_position_.load());
  if (!play) return false;
  if (play->done.load()) return true;
  const uint32_t assigned_at = play->tick.load();
  const uint32_t now = node_ ? node_->now() : 0;
  return assigned_at != 0 && now - assigned_at <= kPlayUnitFreshMs;
}

void scheduler::reset_segment(uint32_t offset_low, uint32_t offset_high, uint8_t flag) {
  const uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
  uint32_t count = 0, size = 0;
  if (offset >= file_length_.load() || !layout(count, size)) return;
  // What the failed run's segment already stored stays: clearing it would let an origin that
  // refuses every request undo a peer's progress once a second, for ever.
  blocks_[offset / size].release(flag);
}

stream::outcome scheduler::digest_of(uint32_t i, uint8_t digest[16], bool& not_now) {
  not_now = false;
  if (!files_) return stream::outcome::not_stored;
  const block& b = blocks_[i];
  return segment_hasher::read_digest(*files_, name_, rid_, b.offset, b.length, digest, not_now);
}

void scheduler::failed_check(uint32_t i) {
  block& b = blocks_[i];
  // A record of the segment in the cache file (taken on trust before the digests came) would
  // bring the failed bytes back as done at the next HTTP assignment; the bytes go with it.
  auto forget = [&] {
    if (files_) files_->forget_segment(name_, rid_, b.offset);
  };
  uint8_t failures = ++check_failures_[i];
  if (failures <= kRefetches) {
    platform::debug_printf("scheduler: segment %u of %s failed its MD5 check, fetching it again\n",
                           i, name_.c_str());
    forget();
    b.reset(0);
  } else if (!b.origin_only.load() && b.any_from_peer()) {
    // A peer that lies at the same piece every time would leave the segment stuck for good,
    // though the origin may have the right bytes.
    platform::debug_printf("scheduler: segment %u of %s failed its MD5 check %u times, fetching "
                           "it from the origin only\n",
                           i, name_.c_str(), unsigned(failures));
    forget();
    b.origin_only.store(1);
    b.reset(0);
  } else {
    // The origin gave the same bytes each time: the digests are what no byte meets. Its bytes stay
    // held and are played (a read that found them gone would fetch the segment again, without
    // end); the segment is never done, so the file is not finished as this video.
    platform::debug_printf("scheduler: segment %u of %s failed its MD5 check %u times, left as "
                           "it is\n",
                           i, name_.c_str(), unsigned(failures));
  }
}

bool scheduler::verify_segment(uint32_t offset_low, uint32_t offset_high) {
  const uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
  uint32_t count = 0, size = 0;
  if (offset >= file_length_.load() || !layout(count, size)) return false;
  const uint32_t i = uint32_t(offset / size);
  block& b = blocks_[i];
  uint8_t digest[16];
  // Waits for the units still being hashed before taking the lock, so that reads go on meanwhile.
  const bool kept = b.digest.result(b.offset + b.length, digest);
  guard g(this);
  if (!kept) {
    bool not_now = false;
    const stream::outcome read_back = digest_of(i, digest, not_now);
    if (read_back == stream::outcome::lost) {
      file_lost();
      return false;
    }
    if (not_now) {
      // The bytes are there but cannot be read now: checked again at the next tick.
      recheck_mask_ |= bit(i);
      return false;
    }
    if (read_back != stream::outcome::stored) {
      platform::debug_printf("scheduler: segment %u of %s cannot be read back\n", i,
                             name_.c_str());
      failed_check(i);
      return false;
    }
  }
  std::memcpy(kept_[i], digest, 16);
  kept_mask_ |= bit(i);
  if (!unknown_ && md5_.count > 0) {
    if (i >= md5_.count || std::memcmp(md5_.digests[i], digest, 16) != 0) {
      failed_check(i);
      return false;
    }
  } else if (unknown_) {
    md5_.count = uint8_t(count);
    std::memcpy(md5_.digests[i], digest, 16);
  }
  if (awaits_digests()) {
    // A found file may be another video's: what this download wrote into it is recorded there
    // once the digests (or the index server's "unknown") are in, so that a refuted file keeps
    // only its own video's segments and no peer is served these bytes under its rid before.
    unrecorded_mask_ |= bit(i);
    return true;
  }
  return record_segment(i, digest);
}

bool scheduler::record_segment(uint32_t i, const uint8_t digest[16]) {
  const block& b = blocks_[i];
  stream::outcome recorded = stream::outcome::stored;
  if (files_) recorded = files_->segment_done(name_, rid_, b.offset, b.length, digest);
  if (recorded == stream::outcome::lost) {
    file_lost();
    return false;
  }
  if (recorded != stream::outcome::stored) {
    // The check saw bytes the file does not hold whole (a unit went with a file lost meanwhile).
    segment_missing(i);
    return false;
  }
  return true;
}

bool scheduler::awaits_digests() const {
  // An index server that failed for good gives nothing to wait for: the file is the video as far
  // as its name, length and sample said.
  return found_file_.load() && index_ && !unknown_ && md5_.count == 0 &&
         !index_->index_settled(address_without_query_);
}

void scheduler::record_held_segments() {
  if (awaits_digests() || refuted_.load()) return;
  for (uint32_t i = 0; i < block_count_ && unrecorded_mask_; ++i) {
    if (!(unrecorded_mask_ & bit(i))) continue;
    unrecorded_mask_ &= ~bit(i);
    if ((done_bitmap_.load() & bit(i)) && (kept_mask_ & bit(i)) && !record_segment(i, kept_[i]))
      done_bitmap_.fetch_and(~bit(i));
  }
}

void scheduler::check_kept_digests() {
  for (uint32_t i = 0; i < block_count_; ++i) {
    if (!(kept_mask_ & bit(i)) || !(done_bitmap_.load() & bit(i))) continue;
    if (i < md5_.count && std::memcmp(md5_.digests[i], kept_[i], 16) == 0) continue;
    if (found_file_.load() && (found_mask_ & bit(i))) {
      // The found file's bytes, not the ones this download fetched: the file is another video's.
      refute(i, "does not match the index server's digest");
      return;
    }
    if (finished_) {
      platform::debug_printf("scheduler: finished %s, but segment %u does not match the index "
                             "server's digest\n",
                             name_.c_str(), i);
      continue;
    }
    done_bitmap_.fetch_and(~bit(i));
    failed_check(i);
  }
}

void scheduler::ask_index_once() {
  if (!asked_) ask_index();
}

void scheduler::ask_index() {
  if (unknown_ || md5_.count > 0 || !index_) return;
  asked_ = true;
  // A pending or "not found" answer carries no rid: the one a cached file lent stays.
  rid answered;
  unknown_ = index_->index_lookup(address_without_query_, answered, md5_);
  if (!answered.empty()) rid_ = answered;
  if (md5_.count > 0 && !unknown_) {
    // Segments done before the list came were taken on trust.
    check_kept_digests();
  } else if (unknown_) {
    md5_ = digest_block{};
    md5_.count = uint8_t(block_count_);
    for (uint32_t i = 0; i < block_count_; ++i)
      if (kept_mask_ & bit(i)) std::memcpy(md5_.digests[i], kept_[i], 16);
  }
  record_held_segments();
}

void scheduler::scheduler_tick(uint32_t tick) {
  guard g(this);
  if (!blocks_) return;
  // The first pass asks at once (the index request goes out with the job's first run, not up to
  // a second later); then once a second until the answer is there.
  if (tick % kLookupPeriod == 0) ask_index();
  ask_index_once();
  for (uint32_t i = 0; i < block_count_ && recheck_mask_; ++i) {
    if (!(recheck_mask_ & bit(i))) continue;
    recheck_mask_ &= ~bit(i);
    const block& b = blocks_[i];
    if (!(done_bitmap_.load() & bit(i)) && b.all_units_done() &&
        verify_segment(low(b.offset), high(b.offset)))
      done_bitmap_.fetch_or(bit(i));
  }
  finish_if_done();
}

void scheduler::finish_if_done() {
  guard g(this);
  finish_check();
  post_if_due();
}

void scheduler::post_if_due() {
  if (finished_ && unknown_ && !posted_ && index_) {
    posted_ = true;
    index_->post_add_resource(completion_rid_, md5_, file_length_.load(), address_without_query_);
  }
}

void scheduler::finish_check() {
  // A found file is finished as this video only once the digests (or "unknown") have vouched for
  // what it holds.
  if (finished_ || refuted_.load() || awaits_digests()) return;
  record_held_segments();
  uint32_t count = 0, size = 0;
  if (!layout(count, size) || uint32_t(__builtin_popcountll(done_bitmap_.load())) < count) return;
  const uint32_t now = node_ ? node_->now() : 0;
  if (complete_retry_ && int32_t(now - complete_retry_at_) < 0) return;
  std::string name = name_;
  rid id = file_rid();
  const stream::outcome done = files_ ? files_->complete(name, id) : stream::outcome::stored;
  if (done == stream::outcome::lost) {
    file_lost();
    return;
  }
  // Left as it was (a held unit the full disk does not take yet): tried again a second later.
  complete_retry_ = done != stream::outcome::stored;
  complete_retry_at_ = now + kRetryMs;
  if (complete_retry_) {
    // Or the file lacks units of segments counted done (held units it had to drop): those
    // segments are fetched again into it.
    uint8_t digest[16];
    bool recorded = false;
    for (uint32_t i = 0; i < count && files_; ++i)
      if ((done_bitmap_.load() & bit(i)) &&
          !files_->holds_segment(name_, blocks_[i].offset, digest, recorded))
        segment_missing(i);
    return;
  }
  rid_ = id;
  completion_rid_ = rid_;
  finished_ = 1;
}

int scheduler::scheduler_read(uint32_t offset_low, uint32_t offset_high, char* buffer, int size,
                              int seek) {
  const uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
  uint32_t count = 0, segment = 0;
  if (!buffer || size <= 0 || offset >= file_length_.load() || !layout(count, segment)) return 0;
  guard g(this);
  std::string name = name_;
  auto* out = reinterpret_cast<uint8_t*>(buffer);
  int32_t got = 0;
  unit_record* u = unit_at(offset);
  const uint32_t i = uint32_t(offset / segment);
  uint64_t n = 0;
  if (refuted_.load()) {
    // Nothing more of another video's file reaches the player.
  } else if (u && u->done.load() && servable(*u, i)) {
    uint64_t unit_end = u->offset + kUnitSize;
    if (unit_end > file_length_.load()) unit_end = file_length_.load();
    n = unit_end - offset;
  } else if ((done_bitmap_.load() & bit(i)) && vouch(i)) {
    const block& b = blocks_[i];
    n = b.offset + b.length - offset;
  }
  if (n > 0 && files_) {
    if (uint64_t(size) < n) n = uint64_t(size);
    if (!files_->read(name, rid_, offset, out, uint32_t(n), got)) {
      // The cache file is gone: nothing it was said to hold is there any more.
      file_lost();
      got = 0;
    } else if (got == 0) {
      segment_missing(i);
    }
    // Below 0: the file could not be read now (no descriptor left); it holds what it held.
  }
  if (got <= 0) {
    got = 0;
    play_position_.store(offset);
    if (seek) {
      seek_mark_ = 1;
      // The runs move to the new position at the next pass: no need to wait for the 20-tick one.
      if (node_) node_->want_assignment();
    }
  }
  return got;
}

bool scheduler::servable(const unit_record& u, uint32_t segment_index) const {
  if (!u.from_peer.load()) return true;
  // Without digests there is nothing to wait for. With them, a done bit means the segment matched
  // its digest: the ones set before the list came are checked against it as it comes.
  const bool digests = !unknown_ && md5_.count > 0;
  return !digests || (done_bitmap_.load() & bit(segment_index)) != 0;
}

uint64_t scheduler::downloaded_bytes() {
  guard g(this);
  uint32_t count = 0, size = 0;
  if (!layout(count, size)) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    block& b = blocks_[i];
    if (done_bitmap_.load() & bit(i)) {
      sum += b.length;
    } else if (b.all_units_done()) {
      sum += b.length;
      b.taken.store(0);
    } else {
      sum += uint64_t(b.done_count.load()) * kUnitSize;
    }
  }
  return sum;
}

bool scheduler::all_segments_done() {
  uint32_t count = 0, size = 0;
  return layout(count, size) && uint32_t(__builtin_popcountll(done_bitmap_.load())) >= count;
}

uint32_t scheduler::done_count() { return uint32_t(__builtin_popcountll(done_bitmap_.load())); }

bool scheduler::has_rid() {
  guard g(this);
  return !unknown_ && !rid_.empty();
}

rid scheduler::resource() {
  guard g(this);
  return rid_;
}

bool scheduler::finished() {
  guard g(this);
  return finished_ != 0;
}

uint8_t scheduler::unknown() {
  guard g(this);
  return unknown_;
}

digest_block scheduler::digests() {
  guard g(this);
  return md5_;
}
