#pragma once
// The RTMP server side of one player connection: the handshake, chunk reassembly, the answers to
// connect, createStream and play, and the control, status and media messages the local RTMP
// service asks for. A minimal server: only what a Flash player needs to play one live stream.
// Runs on the service thread; no locks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/amf_value.h"
#include "net/byte_chain.h"
#include "net/stream_ids.h"

namespace livepeer {

class I_amf_net_io {
 public:
  virtual ~I_amf_net_io() = default;
  // Queues bytes on the connection; false when they were refused.
  virtual bool send(const void* data, uint32_t length) = 0;
};

class I_amf_protocol_object {
 public:
  virtual ~I_amf_protocol_object() = default;
  // Every block received on the connection, in order. False: drop the connection.
  virtual bool feed(const uint8_t* data, uint32_t length) = 0;
  virtual bool reserved_query() { return false; }
  virtual void reserved_notify() {}
};

// One media or script message: 12 header bytes in the RTMP type-0 layout (byte 0 low six bits the
// chunk stream id, bytes 1-3 the timestamp, bytes 4-6 the payload length, byte 7 the type) and
// the payload, header bytes 4-6 long. The payload belongs to the caller.
struct amf_message_view {
  uint8_t header[12];
  const uint8_t* payload;
};

class I_amf_server_protocol_object : public I_amf_protocol_object {
 public:
  // Both true when the net io took the bytes; nothing is sent (false) while not playing.
  virtual bool send_media(const amf_message_view& view) = 0;
  // "reset", "start" or "access"; other names send nothing (false).
  virtual bool send_control(const std::string& name) = 0;
  virtual bool is_playing() const = 0;
  virtual const stream_ids& get_stream_ids() const = 0;
};

class C_amf_protocol_server : public I_amf_server_protocol_object {
 public:
  static constexpr uint32_t kHandshakeSize = 1536;
  static constexpr uint32_t kDefaultChunkSize = 128;
  static constexpr uint32_t kPlayChunkSize = 4096;
  static constexpr uint32_t kAnswerRoom = 512;
  // Players send only small commands: an announced message above this drops the connection.
  static constexpr uint32_t kMaxIncomingMessage = 1024 * 1024;

  // `io` is not owned and must outlive the server.
  explicit C_amf_protocol_server(I_amf_net_io* io);
  C_amf_protocol_server(const C_amf_protocol_server&) = delete;
  C_amf_protocol_server& operator=(const C_amf_protocol_server&) = delete;

  bool feed(const uint8_t* data, uint32_t length) override;
  bool send_media(const amf_message_view& view) override;
  bool send_control(const std::string& name) override;
  bool is_playing() const override { return playing_; }
  const stream_ids& get_stream_ids() const override { return ids_; }

  // The one sending path: the message cut into chunks of the outgoing size, in one send.
  bool send_message(const uint8_t* data, uint32_t length, uint8_t chunk_stream, uint32_t timestamp,
                    uint8_t type, uint32_t message_stream);

  uint32_t in_chunk_size() const { return in_chunk_; }
  uint32_t out_chunk_size() const { return out_chunk_; }
  bool connected() const { return connected_; }
  const std::string& client_id() const { return clientid_; }

 private:
  struct chunk_stream_state {
    uint8_t header[12];            // the last message header, type-0 layout
    std::vector<uint8_t> payload;  // collected so far for the current message
  };

  bool parse_chunks();
  // 1: one chunk consumed, 0: wait for more bytes, -1: the connection must be dropped.
  int parse_one();
  void dispatch(const uint8_t* header, const std::vector<uint8_t>& payload);
  void dispatch_command(const uint8_t* header, const uint8_t* body, size_t length);
  void on_user_control(const uint8_t* header, const std::vector<uint8_t>& payload);
  void on_connect(const uint8_t* header, const amf_invoke& request);
  void on_create_stream(const uint8_t* header, const amf_invoke& request);
  void on_play(const amf_invoke& request);
  bool send_invoke(const amf_invoke& invoke, uint8_t chunk_stream, uint8_t type,
                   uint32_t message_stream);
  bool send_status(const char* code, const std::string& description);

  I_amf_net_io* const io_;  // not owned
  byte_chain input_;
  bool handshake_answered_ = false;
  bool connected_ = false;
  uint32_t in_chunk_ = kDefaultChunkSize;
  uint32_t out_chunk_ = kDefaultChunkSize;
  std::map<uint8_t, chunk_stream_state> chunk_streams_;
  stream_ids ids_;
  bool playing_ = false;
  std::string clientid_;
  std::map<uint32_t, bool> message_streams_;  // true: a media message with a full header went out
};

// Null when memory runs out; the caller owns the server.
C_amf_protocol_server* create_amf_protocol_server(I_amf_net_io* io);

}  // namespace livepeer
