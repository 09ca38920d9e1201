#pragma once
// Peer contexts as a download module makes them, for tests that put peers into its tables by
// hand: with a session, started for the module's stream and own record. The session is started
// as the accepting side whatever `outgoing` says, so it never sends a handshake of its own.
#include <memory>

#include "module/download_module.h"

namespace livepeer::fakes {

inline std::unique_ptr<peer_context> peer_context_for(C_download_module& m, bool outgoing = true) {
  auto ctx = std::make_unique<peer_context>();
  ctx->session = std::make_unique<C_peer_session>(&m, m.lan_rank());
  ctx->session->start(m.ids(), m.own_record(), ctx.get(), false);
  ctx->outgoing = outgoing ? 1 : 0;
  return ctx;
}

}  // namespace livepeer::fakes
