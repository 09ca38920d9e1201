#include "core.h"

#include <cassert>
#include <exception>
#include <system_error>

#include "datavault/data_vault.h"
#include "base/engine_globals.h"
#include "platform/log.h"
#include "platform/mm_timer.h"

core::core()
    : node_(new node_context),
      files_(new file_manager),
      uploader_(new uploader(node_.get(), files_.get())),
      backup_(new backup(node_.get(), files_.get())),
      socket_(&datagrams_) {}

core::~core() {
  shutdown();
  {
    std::unique_lock<std::mutex> lock(adds_mutex_);
    adds_done_.wait(lock, [this] { return adds_in_flight_ == 0; });
  }
  node_.reset();
  files_.reset();
  backup_.reset();
  uploader_.reset();
  socket_.set_handler(nullptr);
}

bool core::start(const char* folder) {
  if (!folder) {
    platform::debug_printf("core: start without a cache folder\n");
    return false;
  }
  {
    guard g(this);
    if (started_) return false;
    if (!socket_.bind_first_free_port()) return false;
    started_ = true;
  }
  node_->node_init(&socket_, socket_.port());
  files_->start(folder);
  engine_timer_start();
  return true;
}

void core::stop() {
  files_->stop_scan();
  engine_timer_kill();
  socket_.close();
}

void core::shutdown() {
  files_->stop_scan();
  // The timer goes before the socket: once closed, its descriptor number can be reused at once.
  engine_timer_kill();
  socket_.close();
  // No index request outlives the shutdown (an add_download may wait in one).
  node_->index.abort_requests();
  std::map<std::string, std::shared_ptr<downloader_manager>> doomed;
  {
    guard g(this);
    for (auto& entry : downloads_) entry.second->cancel();
    doomed.swap(downloads_);
  }
  doomed.clear();
  // The cancelled jobs' start threads end at once; they take the engine lock on their way out.
  reap_resolvers(true);
}

void core::add_download(const char* address, const char* cache_file_name) {
  if (!address || !cache_file_name) {
    platform::debug_printf("core: add_download without an address or a cache file name, ignored\n");
    return;
  }
  reap_resolvers(false);
  std::shared_ptr<downloader_manager> job;
  try {
    guard g(this);
    if (downloads_.count(address)) return;
    job = std::make_shared<downloader_manager>();
    job->peer_source().set_backup(backup_.get());
    job->attach(cache_file_name, node_.get(), files_.get());
    downloads_.emplace(address, job);
    std::lock_guard<std::mutex> lock(adds_mutex_);
    ++adds_in_flight_;
  } catch (const std::exception& e) {
    platform::debug_printf("core: add_download of %s failed: %s\n", address, e.what());
    return;
  }
  try {
    // The caller (the stream server, which serves every player on the same thread) waits for the
    // first length answer only. A video that it gave no length goes on being asked, and a video
    // whose name holds a file is told apart from the files under it, on a thread of its own, so
    // that the caller can serve and release its other videos meanwhile; get_length answers 0
    // until the job has started.
    uint64_t length = job->first_length(address);
    if (length != 0 && !job->name_in_question()) {
      job->start_now(length, this);
    } else if (job->cancelled() || !resolve_later(job, length)) {
      job->finish(length != 0 ? length : job->more_length(), this);
    }
  } catch (const std::exception& e) {
    platform::debug_printf("core: starting %s failed: %s\n", address, e.what());
  }
  job.reset();
  std::lock_guard<std::mutex> lock(adds_mutex_);
  --adds_in_flight_;
  adds_done_.notify_all();
}

bool core::resolve_later(const std::shared_ptr<downloader_manager>& job, uint64_t length) {
  std::lock_guard<std::mutex> lock(resolvers_mutex_);
  if (resolvers_closed_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, job, done, length] {
      try {
        job->finish(length != 0 ? length : job->more_length(), this);
      } catch (const std::exception& e) {
        platform::debug_printf("core: starting %s failed: %s\n", job->address().c_str(), e.what());
      }
      done->store(true);
    });
    resolvers_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    platform::debug_printf("core: no thread to start %s: %s\n", job->address().c_str(),
                           e.what());
    return false;
  }
  return true;
}

void core::reap_resolvers(bool all) {
  std::list<resolver> ended;
  {
    std::lock_guard<std::mutex> lock(resolvers_mutex_);
    if (all) resolvers_closed_ = true;
    for (auto it = resolvers_.begin(); it != resolvers_.end();) {
      auto next = std::next(it);
      if (all || it->done->load()) ended.splice(ended.end(), resolvers_, it);
      it = next;
    }
  }
  for (resolver& r : ended) r.thread.join();
}

int core::remove_download(const char* address) {
  if (!address) return 0;
  guard g(this);
  auto it = downloads_.find(address);
  if (it == downloads_.end()) return 0;
  // The file the job took, which is numbered where another video holds the plain name: its units
  // are the ones held for this download.
  const std::string name = it->second->cache_file_name();
  const bool took_a_file = it->second->started();
  it->second->cancel();
  // Destroyed here, which stops its sources: no unit arrives after the held ones are freed.
  downloads_.erase(it);
  if (!took_a_file) return 0;
  // The held units are freed only once no download writes them any more: a unit that arrived
  // after they went would finish its segment and have its check read nothing back. A download of
  // the same file under another address keeps them.
  for (const auto& entry : downloads_)
    if (entry.second->started() && status_key(entry.second->cache_file_name()) == status_key(name))
      return 0;
  files_->drop_cached_units(name);
  return 0;
}

void core::get_address(int* ip, short* port) {
  guard g(this);
  if (ip) *ip = node_->self.count ? int(node_->self.addresses[0].ip) : 0;
  if (port) *port = short(socket_.port());
}

int core::read(const char* address, uint32_t offset_low, uint32_t offset_high, char* buffer,
               int size, int seek) {
  if (!address || !buffer || size <= 0) return 0;
  guard g(this);
  auto it = downloads_.find(address);
  if (it == downloads_.end()) return 0;
  return it->second->read(offset_low, offset_high, buffer, size, seek);
}

int64_t core::get_length(const char* address) {
  if (!address) return 0;
  guard g(this);
  auto it = downloads_.find(address);
  return it == downloads_.end() ? 0 : int64_t(it->second->file_length());
}

void core::get_status(status* out) {
  if (!out) return;
  guard g(this);
  DataVault* store = node_->records.load();
  if (!store) return;
  status s = *store->getDownloadStatusInfo()->GetAllDownloadStatus();
  if (s.total_downloaded > s.total_filelength) s.total_downloaded = s.total_filelength;
  *out = s;
}

void core::release() { delete this; }

void core::set_status_view(IStatusView* view) { status_view_.store(view); }

void core::set_data_vault(DataVault* store) {
  g_records.store(store);
  node_->records.store(store);
  // The cache scan registers the files it finds in the same store.
  files_->set_data_vault(store);
}

int64_t core::set_context(void* context) {
  g_context.store(context);
  return int64_t(reinterpret_cast<intptr_t>(context));
}

void core::find_download(const char* address) {
  if (!address) return;
  guard g(this);
  downloads_.find(address);
}

std::shared_ptr<downloader_manager> core::find_job(const std::string& address) {
  guard g(this);
  auto it = downloads_.find(address);
  return it == downloads_.end() ? nullptr : it->second;
}

void core::on_datagram(const char* data, int length, uint32_t ip, uint16_t port) {
  engine_dispatch(data, length, ip, port);
}

void core::engine_dispatch(const char* data, int length, uint32_t ip, uint16_t port) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (!bytes || length <= 0) return;
  const uint8_t type = bytes[0];
  guard g(this);
  uploader_->uploader_dispatch(type, bytes, length, ip, port);
  // Each peer source checks the message's rid: only the download of that video acts on it. They
  // hear a resource_reply before the pool, whose handler takes the query it answers: every
  // download of the rid may take the holder, and a second copy of the reply answers nothing.
  for (auto& entry : downloads_) {
    p2p& source = entry.second->peer_source();
    if (source.active()) source.p2p_dispatch(type, bytes, length, ip, port);
  }
  backup_->backup_dispatch(type, bytes, length, ip, port);
}

void core::engine_tick() {
  uint32_t t = node_->advance();
  DataVault* store = node_->records.load();
  if (t % 1000 == 0) {
    if (store) feed_rings();
    read_upload_figures();
    announce_to_trackers();
    if (t % 10000 == 0) {
      keepalive_trackers();
      if (t % 180000 == 0) lan_broadcast_hello();
    }
  }
  if (t % 20 != 0) {
    if (node_->assignment_wanted->exchange(false, std::memory_order_acq_rel)) assign_downloads(t);
    return;
  }
  node_->assignment_wanted->store(false, std::memory_order_release);
  tick_downloads(t);
  if (status_view_.load() && store) send_status();
  tick_uploader(t);
  tick_pool(t);
}

void core::feed_rings() {
  DataVault* store = node_->records.load();
  if (!store) return;
  status s = *store->getDownloadStatusInfo()->GetAllDownloadStatus();
  // The piece requests read the rings on the receive thread under the engine lock.
  guard g(this);
  node_->push_speeds(s.p2p_download_speed, s.p2p_upload_speed);
}

void core::read_upload_figures() {
  // Read under the uploader's lock and kept nowhere: the records' upload fields stay 0.
  (void)uploader_->upload_speed();
  (void)uploader_->peer_count();
}

void core::announce_to_trackers() {
  // A file found before the tracker list arrived waits for it instead of counting as announced.
  if (!node_->index.trackers_ready()) return;
  id_peer_body announcement;
  if (!files_->next_announce(node_->now(), announcement.resource)) return;
  if (announcement.resource.empty()) return;
  announcement.peer = node_->self;
  node_->send_to_trackers(peer_protocol::kResourceAnnounce, announcement,
                          &announcement.resource);
}

void core::keepalive_trackers() {
  peer_body keepalive;
  keepalive.peer = node_->self;
  node_->send_to_trackers(peer_protocol::kTrackerKeepalive, keepalive, nullptr);
}

void core::lan_broadcast_hello() {
  peer_body hello;
  hello.peer = node_->self;
  for (int i = 0; i < node_->self.count && i < peer_info::kMaxAddresses; ++i)
    if (node_->broadcasts[i])
      send_message(node_->socket, peer_protocol::kLanHello, hello, node_->broadcasts[i],
                   node_->self.addresses[i].port_word, true);
}

void core::tick_downloads(uint32_t tick) {
  guard g(this);
  for (auto& entry : downloads_) entry.second->download_tick(tick);
}

void core::assign_downloads(uint32_t tick) {
  guard g(this);
  for (auto& entry : downloads_) entry.second->assign_http_work(tick);
}

void core::send_status() {
  IStatusView* view = status_view_.load();
  DataVault* store = node_->records.load();
  if (!view || !store) return;
  status s = *store->getDownloadStatusInfo()->GetAllDownloadStatus();
  view->on_status(s);
}

void core::tick_uploader(uint32_t tick) { uploader_->uploader_tick(tick); }

void core::tick_pool(uint32_t tick) { backup_->backup_tick(tick); }

void core::engine_timer_start() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  if (timer_.id != 0) return;
  timer_.callback = &core::heartbeat;
  timer_.user = this;
  uint32_t period = 1;
  platform::TIMECAPS caps{};
  if (platform::timeGetDevCaps(&caps, sizeof caps) == platform::TIMERR_NOERROR) {
    period = caps.wPeriodMin > 1 ? caps.wPeriodMin : 1;
    if (period > caps.wPeriodMax) period = caps.wPeriodMax;
  }
  timer_.period = period;
  timer_.started.store(true);
  platform::timeBeginPeriod(period);
  timer_.id = platform::timeSetEvent(1, period, &core::engine_timer_callback,
                                     reinterpret_cast<uintptr_t>(&timer_),
                                     platform::TIME_PERIODIC | platform::TIME_KILL_SYNCHRONOUS);
  if (timer_.id == 0) {
    timer_.started.store(false);
    platform::timeEndPeriod(period);
    platform::debug_printf("core: the heartbeat timer did not start\n");
  }
}

void core::engine_timer_kill() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  if (timer_.id == 0) return;
  // A kill from the timer's own thread could not wait for the callback it runs in.
  assert(!platform::on_timer_thread(timer_.id));
  platform::timeEndPeriod(timer_.period);
  platform::timeKillEvent(timer_.id);
  timer_.started.store(false);
  timer_.id = 0;
}

void core::engine_timer_callback(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  auto* record = reinterpret_cast<timer_record*>(user);
  if (record && record->started.load()) record->callback(record->user);
}

void core::heartbeat(void* engine) { static_cast<core*>(engine)->engine_tick(); }
