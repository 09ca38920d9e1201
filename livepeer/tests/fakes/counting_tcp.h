/*
 * Wraps a real C_TcpModule and forwards every call unchanged, except that connect_to first bumps
 * an outside counter. The factory gives each owner its own wrapper, all sharing one counter that
 * the caller owns and must keep alive while any wrapper exists.
 */
#pragma once
// A real TCP engine that counts the connects its owner starts.
#include "net/tcp_module.h"

namespace livepeer::fakes {

class CountingTcp : public I_tcpModule {
 public:
  CountingTcp(I_dataHandler* owner, int* connects) : real_(owner), connects_(connects) {}
  conn_t listen(uint16_t port, uint32_t ip) override { return real_.listen(port, ip); }
  conn_t attach_socket(socket_t s, void* ctx, int nagle) override {
    return real_.attach_socket(s, ctx, nagle);
  }
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t bip, uint16_t bport, void* ctx,
                    uint32_t timeout) override {
    // Counted before forwarding, so connects the real engine refuses are counted too.
    ++*connects_;
    return real_.connect_to(ip, port, bip, bport, ctx, timeout);
  }
  void close(conn_t c) override { real_.close(c); }
  bool send(conn_t c, const void* d, uint32_t n) override { return real_.send(c, d, n); }
  bool start_engine(bool no_thread) override { return real_.start_engine(no_thread); }
  bool poll() override { return real_.poll(); }

  // The factory form, for components that make their own engine.
  static tcp_module_factory factory(int* connects) {
    return [connects](I_dataHandler* owner) -> std::unique_ptr<I_tcpModule> {
      return std::make_unique<CountingTcp>(owner, connects);
    };
  }

 private:
  C_TcpModule real_;
  int* connects_;
};

}  // namespace livepeer::fakes
