#include "peers/tracker.h"

#include <unistd.h>

namespace livepeer {

C_tracker::C_tracker(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                     I_tracker_data_handler* handler)
    : ids_(ids), ip_(ip), port_(port), tcp_(tcp), handler_(handler) {}

void C_tracker::set_record(const peer_record& record) { record_ = record; }

// It starts no connect, so nothing should arrive; whatever does is closed.
void C_tracker::i_onConnect(socket_t s, conn_t pending, void*) {
  if (tcp_) tcp_->close(pending);
  if (s >= 0) ::close(s);
}

void C_tracker::i_onBreak(conn_t c, void*) {
  if (tcp_) tcp_->close(c);
}

}  // namespace livepeer
