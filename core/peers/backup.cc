/*
 * Runs the candidate pool. Candidates live in a fixed array of kMaxCandidates slots: free_ holds
 * the unused slot indexes, list_ points at the used ones in order, and list_size_ mirrors the
 * list's size for readers that do not take the lock. Received datagrams go through a static
 * type-to-handler table, and the handlers read the datagram from current_, which is passed to the
 * table's dispatch. Each handler adds or updates candidates through add_candidate or drops them
 * through remove. The tick greets unaddressed candidates, ages announcements and announces to
 * addressed ones, and the queries sent by hand_out_candidates must be matched in pending_queries
 * before a reply can act.
 */
#include "peers/backup.h"

#include <algorithm>

#include "base/stream.h"
#include "peers/node_context.h"

backup::backup(node_context* node, stream* files)
    : pool_(new backup_peer[kMaxCandidates]), node_(node), files_(files) {
  // The indexes are pushed in reverse, so that back(), which add_candidate takes, hands out slot 0
  // first.
  for (int i = kMaxCandidates - 1; i >= 0; --i) free_.push_back(i);
}

backup::~backup() {
  guard g(this);
  list_.clear();
}

const message_table<backup>& backup::table() {
  // Built once, on first use; only the nine message types listed here have handlers.
  static const message_table<backup> t = [] {
    message_table<backup> m;
    m.entries[peer_protocol::kFindPeers] = &backup::on_find_peers;
    m.entries[peer_protocol::kPeerList] = &backup::on_peer_list;
    m.entries[peer_protocol::kQueryResource] = &backup::on_query_resource;
    m.entries[peer_protocol::kResourceReply] = &backup::on_resource_reply;
    m.entries[peer_protocol::kPeerLeave] = &backup::on_peer_leave;
    m.entries[peer_protocol::kPeerIntroduce] = &backup::on_peer_introduce;
    m.entries[peer_protocol::kPeerHello] = &backup::on_peer_hello;
    m.entries[peer_protocol::kLanHello] = &backup::on_lan_hello;
    m.entries[peer_protocol::kResourceAnnounce] = &backup::on_resource_announce;
    return m;
  }();
  return t;
}

uint32_t backup::now() const { return node_ ? node_->now() : 0; }

template <class Body>
bool backup::send(uint8_t type, Body& body, uint32_t ip, uint32_t port_word) {
  udp_socket* socket = node_ ? node_->socket : nullptr;
  if (!socket || socket->refuses(ip, port_word, false)) return false;
  return send_message(socket, type, body, ip, port_word);
}

void backup::backup_tick(uint32_t tick) {
  guard g(this);
  for (auto it = list_.begin(); it != list_.end();) {
    backup_peer& c = **it;
    // The unsigned difference stays right across a tick wrap: last_activity 0xFFFFFF00 and tick
    // 0x100 give 0x200 ms.
    if (tick - c.last_activity > kSilenceMs) {
      // it++ moves the loop on before remove erases the node that it pointed to.
      remove(it++);
      continue;
    }
    probe(c, tick);
    if (tick % 1000 == 0) c.expire_announced(tick, kAnnouncedLifeMs);
    announce(c, tick);
    ++it;
  }
}

void backup::probe(backup_peer& c, uint32_t tick) {
  // Only candidates without an address are greeted, and for at most kMaxHelloRounds (11) rounds.
  if (c.ip != 0 || c.hello_count >= kMaxHelloRounds || !node_) return;
  // Rounds are at least kHelloGapMs apart, while the first round goes out on the first tick.
  if (c.hello_count > 0 && tick - c.last_hello < kHelloGapMs) return;
  if (observed_is_own(node_->self)) return;
  peer_hello_body hello;
  hello.ack = false;
  hello.peer = node_->self;
  // Where a third party saw it first, then where it says it is. A refused or recently greeted
  // destination is passed over, and the round counts all the same.
  const int listed = std::min<int>(c.remote.count, peer_info::kMaxAddresses);
  // The index -1 stands for the observed address, so one round covers it and up to kMaxAddresses
  // listed ones.
  for (int i = -1; i < listed; ++i) {
    const peer_address& a = i < 0 ? c.remote.observed : c.remote.addresses[i];
    // Checked before the per-destination table, so that unusable addresses never fill it.
    if (node_->socket && node_->socket->refuses(a.ip, a.port_word, false)) continue;
    if (!hello_due(a.ip, a.port(), tick)) continue;
    send(peer_protocol::kPeerHello, hello, a.ip, a.port_word);
  }
  ++c.hello_count;
  c.last_hello = tick;
}

bool backup::hello_due(uint32_t ip, uint16_t port, uint32_t tick) {
  // Stamps 300 ms or older are dropped first, so the table holds only the greetings that are still
  // within the gap.
  hellos_.erase(std::remove_if(hellos_.begin(), hellos_.end(),
                               [&](const hello_stamp& h) { return tick - h.tick >= kHelloGapMs; }),
                hellos_.end());
  for (const hello_stamp& h : hellos_)
    if (h.ip == ip && h.port == port) return false;
  // A full table refuses new destinations until its stamps age out, which bounds it at
  // kMaxHelloDestinations.
  if (hellos_.size() >= kMaxHelloDestinations) return false;
  hellos_.push_back({ip, port, tick});
  return true;
}

void backup::announce(backup_peer& c, uint32_t tick) {
  if (c.ip == 0 || !node_ || !files_) return;
  // A last_announce of 0 means never, so the first announcement goes out on the first tick after
  // the candidate has an address.
  if (c.last_announce != 0 && tick - c.last_announce <= kAnnouncePeriodMs) return;
  id_peer_body announcement;
  // When the files offer no resource, nothing is sent and last_announce stays as it was, so the
  // next tick tries again.
  if (!files_->pick_resource(announcement.resource)) return;
  announcement.peer = node_->self;
  send(peer_protocol::kResourceAnnounce, announcement, c.ip, c.port);
  c.last_announce = tick;
}

void backup::backup_dispatch(uint8_t type, const uint8_t* data, int length, uint32_t ip,
                             uint16_t port) {
  guard g(this);
  table().dispatch(*this, current_, type, data, length, ip, port);
}

backup_peer* backup::find(uint32_t id_word) {
  guard g(this);
  auto it = locate(id_word);
  return it == list_.end() ? nullptr : *it;
}

std::list<backup_peer*>::iterator backup::locate(uint32_t id_word) {
  return std::find_if(list_.begin(), list_.end(),
                      [&](const backup_peer* c) { return c->remote.id_word() == id_word; });
}

std::vector<int> backup::free_indexes() {
  guard g(this);
  return free_;
}

std::vector<int> backup::listed_indexes() {
  guard g(this);
  std::vector<int> out;
  // The pointer minus the pool's base gives the slot index, 0 to 99.
  for (const backup_peer* c : list_) out.push_back(int(c - pool_.get()));
  return out;
}

std::vector<backup_peer*> backup::candidates() {
  guard g(this);
  return std::vector<backup_peer*>(list_.begin(), list_.end());
}

void backup::remove(std::list<backup_peer*>::iterator it) {
  free_.push_back(int(*it - pool_.get()));
  list_.erase(it);
  // Kept in step after each change, so size() and query_trackers can read it without the lock.
  list_size_.store(list_.size());
}

void backup::add_candidate(const peer_info& info, uint32_t ip, uint16_t port) {
  guard g(this);
  // A broadcast comes back to the engine's own socket, and lists may name it.
  if (node_ && info.id_word() == node_->id_word()) return;
  // A zero ip or port means no address: the candidate is kept, but it must be greeted before it is
  // queried or announced to.
  const bool addressed = ip != 0 && port != 0;
  // A known id keeps its place in the list; only an address that comes with the message replaces
  // its address and counts as activity.
  if (backup_peer* existing = find(info.id_word())) {
    if (addressed) {
      existing->set_address(ip, port);
      existing->last_activity = now();
    }
    return;
  }
  // When all 100 slots are taken, the new candidate is dropped rather than swapped for an old one.
  if (free_.empty()) return;
  backup_peer* c = &pool_[size_t(free_.back())];
  free_.pop_back();
  c->attach(node_);
  c->remote = info;
  c->files = files_;
  if (addressed) {
    c->set_address(ip, port);
    c->last_activity = now();
    // Addressed candidates go to the front, so hand_out_candidates, which walks from the front,
    // queries them first.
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

void backup::on_find_peers() {
  id_peer_body ask;
  if (!decode_message(current_.data, current_.length, ask)) return;
  // The asker must already be a candidate; an unknown asker gets nothing.
  auto asker_it = locate(ask.peer.id_word());
  if (asker_it == list_.end()) return;
  backup_peer& asker = **asker_it;
  // Served only at the address it asks from, so a forged find_peers sends nothing anywhere.
  if (!asker.sent_from(current_.ip, current_.port)) return;
  const uint32_t t = now();
  const uint32_t asker_word = asker.remote.id_word();
  for (backup_peer* c : list_) {
    // The asker itself is skipped, and so are unaddressed candidates, which could not be reached
    // with an introduction.
    if (c->remote.id_word() == asker_word || c->ip == 0) continue;
    // Only a candidate that announced this resource within the last kAnnouncedLifeMs is offered.
    if (!c->has_announced(ask.resource.word(), t, kAnnouncedLifeMs)) continue;
    peer_list_body one;
    // Each match costs two datagrams: a one-entry peer list to the asker, and an introduction of
    // the asker to the match.
    one.list.count = 1;
    one.list.entries[0] = c->remote;
    send(peer_protocol::kPeerList, one, asker.ip, asker.port);
    peer_body introduction;
    introduction.peer = asker.remote;
    send(peer_protocol::kPeerIntroduce, introduction, c->ip, c->port);
  }
}

void backup::on_query_resource() {
  query_resource_body query;
  if (!decode_message(current_.data, current_.length, query)) return;
  // The asker's record is taken with the datagram's source as its address.
  add_candidate(query.asker, current_.ip, current_.port);
}

void backup::on_peer_leave() {
  id_body leave;
  if (!decode_message(current_.data, current_.length, leave)) return;
  peer_info named;
  // The message carries only the 16-byte id, so a blank record is filled with it just to compute
  // id_word.
  std::copy(leave.id, leave.id + 16, named.node_id);
  auto it = locate(named.id_word());
  if (it != list_.end() && (*it)->sent_from(current_.ip, current_.port)) remove(it);
}

void backup::on_peer_introduce() {
  peer_body introduction;
  if (!decode_message(current_.data, current_.length, introduction)) return;
  // The datagram comes from the introducer, not from the introduced peer: it is greeted at the
  // addresses its record gives, and a candidate already known keeps the address it has.
  add_candidate(introduction.peer, 0, 0);
}

void backup::on_peer_hello() {
  peer_hello_body hello;
  if (!decode_message(current_.data, current_.length, hello)) return;
  // A hello that carries the engine's own id is ignored, so the engine never answers itself.
  if (node_ && hello.peer.id_word() == node_->id_word()) return;
  add_candidate(hello.peer, current_.ip, current_.port);
  // An ack is not answered, so two nodes exchange one hello and one ack rather than greeting each
  // other forever.
  if (hello.ack || !node_) return;
  peer_hello_body answer;
  answer.ack = true;
  answer.peer = node_->self;
  send(peer_protocol::kPeerHello, answer, current_.ip, current_.port);
}

void backup::on_lan_hello() {
  peer_body hello;
  if (!decode_message(current_.data, current_.length, hello)) return;
  add_candidate(hello.peer, current_.ip, current_.port);
}

void backup::on_resource_announce() {
  id_peer_body announcement;
  if (!decode_message(current_.data, current_.length, announcement)) return;
  add_candidate(announcement.peer, current_.ip, current_.port);
  // add_candidate adds nothing when the pool is full, so the candidate is looked up again before
  // the announcement is noted.
  auto it = locate(announcement.peer.id_word());
  if (it == list_.end()) return;
  const uint32_t t = now();
  (*it)->last_activity = t;
  (*it)->note_announced(announcement.resource.word(), t);
}

void backup::on_resource_reply() {
  resource_reply_body reply;
  if (!decode_message(current_.data, current_.length, reply)) return;
  const uint32_t word = reply.holder.id_word();
  // A no answers its query too.
  if (!queries_.take(reply.resource.word(), word, current_.ip, current_.port, now()) || !reply.has)
    return;
  auto it = locate(word);
  // Only the candidate itself can say it holds the resource.
  if (it != list_.end() && (*it)->sent_from(current_.ip, current_.port)) remove(it);
}

bool backup::awaits_answer(const resource_reply_body& reply, uint32_t ip, uint16_t port) {
  guard g(this);
  return queries_.awaits(reply.resource.word(), reply.holder.id_word(), ip, port, now());
}

void backup::query_trackers(const rid& resource) {
  const size_t n = list_size_.load();
  // A full pool needs no more holders.
  if (n >= size_t(kMaxCandidates) || !node_) return;
  const uint32_t t = now();
  // The quiet time grows with the pool: 3 candidates give max(300, 500) = 500 ms, while 20 give
  // 2000 ms.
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
  // n is capped at the list size, and the removals below do not lower it.
  n = std::min<int>(n, int(list_.size()));
  for (auto it = list_.begin(); n > 0 && it != list_.end();) {
    backup_peer& c = **it;
    // A candidate already queried kMaxQueries (4) times is dropped when the walk reaches it,
    // whatever it answered before.
    if (c.query_count >= kMaxQueries) {
      remove(it++);
      continue;
    }
    // Only a candidate that query_candidate accepts counts toward n; candidates without an
    // address, or queried within the last kQueryPeriodMs, are passed over.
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
  // The query is noted as awaiting a reply only when send succeeds, but the attempt still counts
  // toward the period and toward kMaxQueries.
  if (send(peer_protocol::kQueryResource, query, c.ip, c.port))
    queries_.note(resource.word(), c.remote.id_word(), c.ip, c.port, t);
  c.last_query = t;
  ++c.query_count;
  return true;
}
