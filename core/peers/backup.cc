#include "peers/backup.h"

#include <algorithm>

#include "node_context.h"

backup::backup(node_context* node, stream* files)
    : pool_(new backup_peer[kMaxCandidates]), node_(node), files_(files) {
  for (int i = kMaxCandidates - 1; i >= 0; --i) free_.push_back(i);
}

backup::~backup() {
  guard g(this);
  list_.clear();
}

const message_table<backup>& backup::table() {
  static const message_table<backup> t = [] {
    message_table<backup> m;
    m.entries[peer_protocol::kPeerList] = &backup::on_peer_list;
    m.entries[peer_protocol::kResourceReply] = &backup::on_resource_reply;
    return m;
  }();
  return t;
}

uint32_t backup::now() const { return node_ ? node_->now() : 0; }

void backup::backup_tick(uint32_t) {}

void backup::backup_dispatch(uint8_t type, const uint8_t* data, int length, uint32_t ip,
                             uint16_t port) {
  guard g(this);
  table().dispatch(*this, current_, type, data, length, ip, port);
}

backup_peer* backup::find(uint32_t id_word) {
  guard g(this);
  for (backup_peer* c : list_)
    if (c->remote.id_word() == id_word) return c;
  return nullptr;
}

std::vector<backup_peer*> backup::candidates() {
  guard g(this);
  return std::vector<backup_peer*>(list_.begin(), list_.end());
}

void backup::remove(std::list<backup_peer*>::iterator it) {
  free_.push_back(int(*it - pool_.get()));
  list_.erase(it);
  list_size_.store(list_.size());
}

void backup::add_candidate(const peer_info& info, uint32_t ip, uint16_t port) {
  guard g(this);
  const bool addressed = ip != 0 && port != 0;
  if (backup_peer* existing = find(info.id_word())) {
    if (addressed) {
      existing->set_address(ip, port);
      existing->last_activity = now();
    }
    return;
  }
  if (free_.empty()) return;
  backup_peer* c = &pool_[size_t(free_.back())];
  free_.pop_back();
  c->attach(node_);
  c->remote = info;
  c->files = files_;
  if (addressed) {
    c->set_address(ip, port);
    c->last_activity = now();
    list_.push_front(c);
  } else {
    list_.push_back(c);
  }
  list_size_.store(list_.size());
}

void backup::on_peer_list() {
  peer_list_body body;
  if (!decode_message(current_.data, current_.length, body) || !node_) return;
  const uint32_t own = node_->id_word();
  for (int i = 0; i < body.list.count; ++i) {
    const peer_info& entry = body.list.entries[i];
    if (entry.id_word() == own) continue;
    // Reachable where the tracker saw it only when that is where it says it is.
    bool direct = false;
    for (int k = 0; k < entry.count; ++k)
      direct = direct || (entry.addresses[k].ip == entry.observed.ip &&
                          entry.addresses[k].port() == entry.observed.port());
    if (direct)
      add_candidate(entry, entry.observed.ip, entry.observed.port());
    else
      add_candidate(entry, 0, 0);
  }
}

void backup::on_resource_reply() {
  resource_reply_body reply;
  if (!decode_message(current_.data, current_.length, reply) || !reply.has) return;
  const uint32_t word = reply.holder.id_word();
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if ((*it)->remote.id_word() != word) continue;
    // Only the candidate itself can say it holds the resource.
    if ((*it)->sent_from(current_.ip, current_.port)) remove(it);
    return;
  }
}

void backup::query_trackers(const rid& resource) {
  const size_t n = list_size_.load();
  if (n >= size_t(kMaxCandidates) || !node_) return;
  const uint32_t t = now();
  const uint64_t quiet = std::max<uint64_t>(100 * uint64_t(n), 500);
  if (uint64_t(t - last_tracker_query_.load()) <= quiet) return;
  last_tracker_query_.store(t);
  id_peer_body ask;
  ask.resource = resource;
  ask.peer = node_->self;
  node_->send_to_trackers(peer_protocol::kFindPeers, ask, &resource);
}

void backup::hand_out_candidates(const rid& resource, int n, uint64_t offset) {
  guard g(this);
  n = std::min<int>(n, int(list_.size()));
  for (auto it = list_.begin(); n > 0 && it != list_.end();) {
    backup_peer& c = **it;
    if (c.query_count >= kMaxQueries) {
      remove(it++);
      continue;
    }
    if (query_candidate(c, resource, offset)) --n;
    ++it;
  }
}

bool backup::query_candidate(backup_peer& c, const rid& resource, uint64_t offset) {
  const uint32_t t = now();
  if (c.ip == 0 || !node_) return false;
  if (c.last_query != 0 && t - c.last_query < kQueryPeriodMs) return false;
  query_resource_body query;
  query.resource = resource;
  query.asker = node_->self;
  query.tick = t;
  query.offset = offset;
  send_message(node_->socket, peer_protocol::kQueryResource, query, c.ip, c.port);
  c.last_query = t;
  ++c.query_count;
  return true;
}
