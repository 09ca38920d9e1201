/*
 * Keeps one `resource_policy` per video address, created on the first lookup and read back on
 * later ones, plus one thread per AddResource post. Lookups return at once: the first starts the
 * request and answers 0, and later ones copy the record once it is done. `abort_requests` shuts
 * down every request and post and stops new ones from starting. The destructor aborts, then joins
 * the post threads and destroys the requests, whose own destructors join theirs.
 */
#include "index/indexserver.h"

#include "index/add_resource.h"
#include "base/engine_globals.h"
#include "platform/log.h"
#include "index/resource_policy.h"

namespace {

// The index server's base address, without a trailing "/" (the request paths bring their own).
std::string index_base() {
  std::string base = current_hosts().index_server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

struct indexserver::post {
  std::unique_ptr<add_resource> request;
  std::atomic<bool> done{false};
  std::thread thread;
};

indexserver::indexserver() = default;

indexserver::~indexserver() {
  // Aborting first makes each blocked socket call return, so the joins below do not wait out the
  // time-outs.
  abort_requests();
  for (auto& p : posts_)
    if (p->thread.joinable()) p->thread.join();
  posts_.clear();
  requests_.clear();  // each joins its thread
}

void indexserver::start_tracker() { tracker_.start(index_base()); }

uint8_t indexserver::tracker_count() {
  guard g(this);
  return tracker_.table().count;
}

bool indexserver::trackers_ready() {
  guard g(this);
  return tracker_.ready();
}

tracker_table indexserver::trackers() {
  guard g(this);
  return tracker_.table();
}

void indexserver::set_trackers(const tracker_table& table) {
  guard g(this);
  tracker_.use_table(table);
}

uint8_t indexserver::index_lookup(const std::string& address, rid& out_rid, digest_block& out) {
  guard g(this);
  // Cleared first, so the caller sees an empty id while the answer is pending or the video is
  // unknown.
  out_rid = rid{};
  auto it = requests_.find(address);
  if (it == requests_.end()) {
    // After an abort no request is started and the lookup stays at 0.
    if (aborted_) return 0;
    requests_.emplace(address, std::make_unique<resource_policy>(address, index_base()));
    return 0;
  }
  resource_record record = it->second->record();
  // Rid and digests are copied only for a parsed record; an unknown video leaves `out` untouched
  // and returns 1.
  if (record.done) {
    out = record.digests;
    out_rid = record.id;
  }
  return record.unknown;
}

bool indexserver::index_settled(const std::string& address) {
  guard g(this);
  if (aborted_) return true;
  auto it = requests_.find(address);
  // An address never looked up counts as not settled.
  return it != requests_.end() && it->second->record().ended;
}

void indexserver::post_add_resource(const rid& id, const digest_block& digests,
                                    uint64_t file_length, const std::string& address) {
  guard g(this);
  // Finished posts are reaped here; the rest at destruction.
  for (auto it = posts_.begin(); it != posts_.end();) {
    // Only posts whose thread has already stored `done` are joined here, so this join does not
    // block.
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = posts_.erase(it);
    } else {
      ++it;
    }
  }
  if (aborted_) {
    platform::debug_printf("index: the post of %s is dropped, the engine is shutting down\n",
                           address.c_str());
    return;
  }
  auto p = std::make_unique<post>();
  p->request = std::make_unique<add_resource>(id, digests, file_length, address, index_base());
  post* raw = p.get();
  // The thread holds a raw pointer; `posts_` owns the post, which is destroyed only after its
  // thread is joined, here or in the destructor.
  p->thread = std::thread([raw] {
    raw->request->send();
    raw->done.store(true);
  });
  posts_.push_back(std::move(p));
}

void indexserver::lookup_alternates(const std::string& name_server_address,
                                    const std::string& video_address, std::string& first,
                                    std::string& second, std::string& third) {
  // The request is found under the lock but asked without it, so a slow name server does not hold
  // up lookups.
  resource_policy* request = nullptr;
  {
    guard g(this);
    ++alternates_asked_;
    last_alternates_address_ = name_server_address;
    auto it = requests_.find(video_address);
    if (it != requests_.end()) request = it->second.get();
  }
  std::string found[3];
  // Requests stay in the map until destruction, which comes after every caller of this.
  if (request) request->ask_alternates(name_server_address, found);
  // All three outputs are overwritten; missing alternates, or a video without a request, give
  // empty strings.
  first = found[0];
  second = found[1];
  third = found[2];
}

void indexserver::abort_requests() {
  tracker_.abort();
  guard g(this);
  // Later lookups and posts see this flag and start nothing.
  aborted_ = true;
  for (auto& entry : requests_) entry.second->abort_all();
  for (auto& p : posts_) p->request->abort();
}

uint32_t indexserver::alternates_asked() {
  guard g(this);
  return alternates_asked_;
}

std::string indexserver::last_alternates_address() {
  guard g(this);
  return last_alternates_address_;
}
