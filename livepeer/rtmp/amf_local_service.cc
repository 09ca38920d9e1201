/*
 * Runs the local RTMP service: a loopback listener, one record and protocol server per accepted
 * player socket, and one stream cache per registered stream. Engine bytes reach the player's
 * protocol server through i_onData. When that server reports playing, the connection subscribes to
 * the cache of the stream it named, and the cache then sends back through on_protocol_event. A
 * player whose send queue grows past kMaxQueuedPerPlayer is only marked from inside send. It is
 * dropped in the next step, after the caches have run.
 */
#include "rtmp/amf_local_service.h"

#include <unistd.h>

#include <new>
#include <vector>

#include "platform/log.h"

namespace livepeer {

bool _AMF_CONN_SERVER_CONTEXT::send(const void* data, uint32_t length) {
  // Once a player is marked, nothing more is queued for it.
  if (!tcp || overflowed) return false;
  const bool ok = tcp->send(conn, data, length);
  // A player that stops reading would otherwise make the service hold the stream's bit rate
  // for as long as it stays connected.
  if (tcp->queued_bytes(conn) > C_amf_local_service::kMaxQueuedPerPlayer) {
    overflowed = true;
    platform::out_printf("\nplayer %u.%u.%u.%u:%u does not take its data: dropped\n",
                         remote_ip >> 24, (remote_ip >> 16) & 0xFF, (remote_ip >> 8) & 0xFF,
                         remote_ip & 0xFF, unsigned(remote_port));
  }
  return ok;
}

C_amf_local_service::C_amf_local_service() : tcp_(create_tcp_module(this)) {
  if (tcp_ && !tcp_->start_engine(true)) tcp_.reset();
}

C_amf_local_service::~C_amf_local_service() {
  // The ids are copied first because drop_connection erases from connections_. Players are dropped
  // before the caches go, so their unsubscribe still reaches a live cache.
  std::vector<conn_t> ids;
  for (const auto& c : connections_) ids.push_back(c.first);
  for (conn_t c : ids) drop_connection(c);
  streams_.clear();
  if (tcp_ && listener_) tcp_->close(listener_);
  tcp_.reset();
}

I_amf_service* create_amf_service() {
  auto* service = new (std::nothrow) C_amf_local_service();
  // A service whose engine did not start is destroyed, and the caller gets null.
  if (service && !service->started()) {
    delete service;
    return nullptr;
  }
  return service;
}

uint16_t C_amf_local_service::listen_from(uint16_t port) {
  if (!tcp_) return 0;
  // Each call gives up the old listener first, even when no new port is found; port_ then stays 0.
  if (listener_) {
    tcp_->close(listener_);
    listener_ = 0;
    port_ = 0;
  }
  // Port 0 would mean "any port", and past 65535 the walk would wrap to it.
  if (port == 0) return 0;
  // Walks up from `port` until a loopback listen succeeds. For example, with 1935 taken and 1936
  // free, 1936 is returned. The 32-bit counter lets the loop end after 65535 instead of wrapping.
  for (uint32_t p = port; p <= 65535; ++p) {
    listener_ = tcp_->listen(uint16_t(p), INADDR_LOOPBACK);
    if (listener_) {
      port_ = uint16_t(p);
      return port_;
    }
  }
  return 0;
}

void C_amf_local_service::add_stream(const stream_ids& ids) {
  // Adding a stream twice keeps the existing cache and its subscribers.
  if (streams_.count(ids)) return;
  streams_.emplace(ids, std::make_unique<stream_cache>(ids, this));
}

void C_amf_local_service::remove_stream(const stream_ids& ids) { streams_.erase(ids); }

stream_cache* C_amf_local_service::find_stream(const stream_ids& ids) {
  auto it = streams_.find(ids);
  return it == streams_.end() ? nullptr : it->second.get();
}

int C_amf_local_service::idle_ms(const stream_ids& ids) {
  stream_cache* s = find_stream(ids);
  // -1 marks an unknown stream, which is apart from any idle time.
  return s ? s->idle_ms() : -1;
}

void C_amf_local_service::on_segment(const segment_feed& segment) {
  if (stream_cache* s = find_stream(segment.ids)) s->on_segment(segment.data, segment.size);
}

int C_amf_local_service::stream_stat(const stream_ids& ids) {
  stream_cache* s = find_stream(ids);
  return s ? s->stream_stat() : 0;
}

void C_amf_local_service::apply_config(const stream_ids& ids, const std::string& text) {
  if (stream_cache* s = find_stream(ids)) s->apply_config(text);
}

bool C_amf_local_service::step() {
  // The caches run first, so a player that overflowed during their sends is dropped in this same
  // pass, before the engine is polled.
  for (auto& s : streams_) s.second->step();
  drop_overflowed();
  return tcp_ ? tcp_->poll() : false;
}

void C_amf_local_service::drop_overflowed() {
  // Collected first because drop_connection erases from the map being walked.
  std::vector<conn_t> ids;
  for (const auto& c : connections_) {
    if (c.second->overflowed) ids.push_back(c.first);
  }
  for (conn_t c : ids) drop_connection(c);
}

bool C_amf_local_service::on_protocol_event(conn_t connection, const uint8_t* payload,
                                            const uint8_t* header, int) {
  auto it = connections_.find(connection);
  // Messages for unknown or overflowed players, or without a header, are refused.
  if (it == connections_.end() || it->second->overflowed || !header) return false;
  C_amf_protocol_server& server = *it->second->server;
  if (payload) {
    amf_message_view view;
    // Only the 12 header bytes are copied; the payload stays in the caller's buffer.
    std::copy(header, header + 12, view.header);
    view.payload = payload;
    return server.send_media(view);
  }
  // Without a payload the three status controls go out in order, and only the last one's result is
  // returned.
  server.send_control("reset");
  server.send_control("start");
  return server.send_control("access");
}

void C_amf_local_service::drop_connection(conn_t connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  _AMF_CONN_SERVER_CONTEXT& rec = *it->second;
  // The player is unsubscribed before it is closed, so the cache stops sending to it.
  if (rec.subscribed) {
    if (stream_cache* s = find_stream(rec.ids)) s->unsubscribe(connection);
  }
  if (tcp_) tcp_->close(connection);
  connections_.erase(it);
}

void C_amf_local_service::i_onAccept(conn_t, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                                     uint32_t, uint16_t) {
  auto rec = std::make_unique<_AMF_CONN_SERVER_CONTEXT>();
  rec->remote_ip = remote_ip;
  rec->remote_port = remote_port;
  rec->server.reset(create_amf_protocol_server(rec.get()));
  // If no protocol server can be made or the engine refuses the socket, no one owns the socket, so
  // it is closed here.
  const conn_t c = rec->server ? tcp_->attach_socket(s, rec.get(), 0) : 0;
  if (!c) {
    ::close(s);
    return;
  }
  rec->conn = c;
  rec->tcp = tcp_.get();
  connections_.emplace(c, std::move(rec));
}

void C_amf_local_service::i_onConnect(socket_t s, conn_t, void*) {
  if (s >= 0) ::close(s);  // the service connects nowhere
}

bool C_amf_local_service::i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) {
  auto it = connections_.find(c);
  if (it == connections_.end()) return false;
  _AMF_CONN_SERVER_CONTEXT& rec = *it->second;
  if (rec.overflowed || !rec.server->feed(data, len)) {
    drop_connection(c);  // closed: the engine reports nothing more for it
    return false;
  }
  // Subscription happens once, on the first data after the server reports playing. A play for a
  // stream not registered here drops the player.
  if (rec.subscribed || !rec.server->is_playing()) return true;
  const stream_ids ids = rec.server->get_stream_ids();
  stream_cache* s = find_stream(ids);
  if (!s) {
    drop_connection(c);
    return false;
  }
  s->subscribe(c);
  rec.subscribed = true;
  rec.ids = ids;
  return true;
}

void C_amf_local_service::i_onBreak(conn_t c, void*) { drop_connection(c); }

}  // namespace livepeer
