#pragma once
// The local RTMP service: the RTMP listener on 127.0.0.1, one protocol server per player
// connection, and one stream cache per registered stream. Everything runs on the service thread
// from the registry's calls and from step, which also polls the service's own TCP engine.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "rtmp/amf_protocol_handler.h"
#include "rtmp/amf_protocol_server.h"
#include "rtmp/amf_service.h"
#include "rtmp/stream_cache.h"
#include "net/tcp_module.h"

namespace livepeer {

// One player connection. Owns its protocol server; not the TCP engine.
struct _AMF_CONN_SERVER_CONTEXT : public I_amf_net_io {
  uint32_t remote_ip = 0;  // host byte order
  uint16_t remote_port = 0;
  conn_t conn = 0;
  std::unique_ptr<C_amf_protocol_server> server;
  stream_ids ids;  // the stream it is subscribed to
  bool subscribed = false;
  C_TcpModule* tcp = nullptr;  // not owned
  // The player stopped taking its bytes: it is dropped at the end of the current pass.
  bool overflowed = false;

  bool send(const void* data, uint32_t length) override;
};

class C_amf_local_service final : public I_amf_service,
                                  public I_amf_protocol_handler,
                                  private I_dataHandler {
 public:
  // Bytes queued for one player beyond which it is dropped.
  static constexpr uint64_t kMaxQueuedPerPlayer = kMaxQueuedPerReader;

  C_amf_local_service();
  ~C_amf_local_service() override;
  C_amf_local_service(const C_amf_local_service&) = delete;
  C_amf_local_service& operator=(const C_amf_local_service&) = delete;

  // False when the TCP engine could not be made or started.
  bool started() const { return tcp_ != nullptr; }

  bool step() override;
  uint16_t listen_from(uint16_t port) override;
  void add_stream(const stream_ids& ids) override;
  void remove_stream(const stream_ids& ids) override;
  int idle_ms(const stream_ids& ids) override;

  void on_segment(const segment_feed& segment) override;
  int stream_stat(const stream_ids& ids) override;
  void apply_config(const stream_ids& ids, const std::string& text) override;

  bool on_protocol_event(conn_t connection, const uint8_t* payload, const uint8_t* header,
                         int flag) override;
  void drop_connection(conn_t connection) override;

  // For tests.
  uint16_t port() const { return port_; }
  size_t connection_count() const { return connections_.size(); }
  stream_cache* find_stream(const stream_ids& ids);

 private:
  void i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                  uint32_t local_ip, uint16_t local_port) override;
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}

  void drop_overflowed();

  std::unique_ptr<C_TcpModule> tcp_;
  uint16_t port_ = 0;
  conn_t listener_ = 0;
  std::map<stream_ids, std::unique_ptr<stream_cache>> streams_;
  std::map<conn_t, std::unique_ptr<_AMF_CONN_SERVER_CONTEXT>> connections_;
};

}  // namespace livepeer
