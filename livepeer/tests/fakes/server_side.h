#pragma once
// The server's side of a client's requests on a FakeNat: completes a connect with a real loopback
// socket (so the client reads a real local address), fails it, and feeds answer bytes in pieces.
#include <cstdint>
#include <string>

#include "fake_nat.h"
#include "loopback.h"

namespace livepeer::fakes {

// A whole HTTP/1.1 answer with its Content-Length.
inline std::string http_answer(int status, const std::string& body,
                               const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

class ServerSide {
 public:
  // `events` receives the socket events: the client itself, or the module that routes them.
  ServerSide(FakeNat& nat, I_dataHandler& events) : nat_(nat), events_(events) {}

  size_t connects() const { return nat_.connects.size(); }
  const FakeNat::connect_call& call(size_t i) const { return nat_.connects.at(i); }
  const FakeNat::connect_call& last() const { return nat_.connects.back(); }

  // Completes connect `i` (the last by default) from `client_ip` (host order, 0: the kernel's
  // choice). The attached connection, 0 when the client attached none.
  conn_t accept(uint32_t client_ip = 0, size_t i = SIZE_MAX) {
    const FakeNat::connect_call& c = i == SIZE_MAX ? last() : call(i);
    LoopbackPair pair;
    if (!make_loopback(pair, client_ip)) return 0;
    const size_t before = nat_.attached.size();
    ctx_ = c.ctx;
    events_.i_onConnect(pair.take_client(), c.id, c.ctx);
    return nat_.attached.size() > before ? nat_.attached.back() : 0;
  }
  // Reports the last connect as failed or timed out.
  void refuse() {
    ctx_ = last().ctx;
    events_.i_onConnect(-1, last().id, ctx_);
  }
  // Feeds `bytes` on `c` in pieces of `piece` bytes (0: whole); the result of the last call.
  bool feed(conn_t c, const std::string& bytes, size_t piece = 0) {
    if (piece == 0) piece = bytes.size() ? bytes.size() : 1;
    bool result = true;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const std::string part = bytes.substr(at, piece);
      result = events_.i_onData(c, reinterpret_cast<const uint8_t*>(part.data()),
                                uint32_t(part.size()), ctx_);
    }
    return result;
  }
  void hang_up(conn_t c) { events_.i_onBreak(c, ctx_); }
  // What the client sent on `c`.
  const std::string& request(conn_t c) { return nat_.sent[c]; }

 private:
  FakeNat& nat_;
  I_dataHandler& events_;
  void* ctx_ = nullptr;  // the context of the connection last completed
};

}  // namespace livepeer::fakes
