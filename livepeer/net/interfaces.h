#pragma once
// The small interfaces every component of the live peer service shares: one cooperative step,
// the socket callbacks an owner of a TCP engine receives, and the TCP engine itself.
#include <netinet/in.h>

#include <cstdint>

namespace livepeer {

using socket_t = int;    // -1: no socket (fd 0 can be a real socket)
using conn_t = uint64_t;  // a connection handle: a never-reused id, 0 for none

// Bytes queued for one connection, not yet taken by its socket, beyond which its owner drops it:
// a reader that never reads must not make the service hold data for it without limit.
inline constexpr uint64_t kMaxQueuedPerReader = 16u << 20;

class I_controlBase {
 public:
  virtual ~I_controlBase() = default;
  // One non-blocking pass; true when it did any work.
  virtual bool step() = 0;
};

// Called on the service thread from inside the engine's poll. Every callback may open or close
// connections of the same engine.
class I_dataHandler {
 public:
  virtual ~I_dataHandler() = default;
  // Addresses in host byte order. The owner attaches the socket or closes it.
  virtual void i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                          uint32_t local_ip, uint16_t local_port) = 0;
  // `s` is the connected socket, or -1 when the connect failed or timed out. `pending` is the
  // handle connect_to returned; its record is already gone.
  virtual void i_onConnect(socket_t s, conn_t pending, void* ctx) = 0;
  // False makes the engine treat the connection as broken.
  virtual bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) = 0;
  // The engine does not close the connection itself: the owner does.
  virtual void i_onBreak(conn_t c, void* ctx) = 0;
  // One queued send buffer was completely written during poll.
  virtual void i_onSent(conn_t c, void* ctx) = 0;
  virtual void i_onLoop() = 0;
};

// The socket callbacks a component that only connects out leaves alone: it never listens and
// watches neither its sends nor the engine's loop.
class C_outgoing_handler : public I_dataHandler {
 public:
  void i_onAccept(conn_t, socket_t, uint32_t, uint16_t, uint32_t, uint16_t) override {}
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
};

class I_Handler_base : public I_dataHandler, public I_controlBase {
 public:
  virtual const char* state_text() = 0;
};

class I_tcpModule {
 public:
  virtual ~I_tcpModule() = default;
  // `bind_ip` in host byte order; local-only surfaces pass INADDR_LOOPBACK.
  virtual conn_t listen(uint16_t port, uint32_t bind_ip = INADDR_ANY) = 0;
  virtual conn_t attach_socket(socket_t s, void* ctx, int nagle) = 0;
  virtual conn_t connect_to(uint32_t ip, uint16_t port, uint32_t bind_ip, uint16_t bind_port,
                            void* ctx, uint32_t timeout_ms) = 0;
  virtual void close(conn_t c) = 0;
  virtual bool send(conn_t c, const void* data, uint32_t len) = 0;
  virtual bool start_engine(bool no_thread) = 0;
  virtual bool poll() = 0;
  // Bytes handed to send() for `c` that its socket has not taken yet; 0 for an unknown handle.
  virtual uint64_t queued_bytes(conn_t) const { return 0; }
};

}  // namespace livepeer
