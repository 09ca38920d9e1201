// The upload worker's check of a received datagram. The first byte picks the current task (1 to
// 7 of the chain, each with packet 9 in flight, session 0x55); the rest is the datagram, in a
// buffer of exactly its size, so that a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "upload_protocol.h"

namespace {

struct Worker {
  CDataGroup packets;
  CTaskGroup tasks;
  upload::UploadContext cx;

  Worker() {
    cx.packets = &packets;
    cx.tasks = &tasks;
    cx.server.sin_family = AF_INET;
    cx.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    cx.session = 0x55;
    if (!upload::build_task_chain(cx)) abort();
    for (TaskItem* task : cx.chain) {
      DataItem* packet;
      {
        std::lock_guard<CThreadLock> lock(packets.lock());
        packet = packets.take();
      }
      packet->object()->sequence = 9;
      task->object()->in_flight.push_back(packet);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Worker w;
  if (size < 1) return 0;
  w.cx.current = w.cx.chain[data[0] % 7];
  std::vector<uint8_t> datagram(data + 1, data + size);
  upload::Reply r;
  auto check = upload::check_reply(w.cx, datagram.data(), datagram.size(), w.cx.server, &r);
  if (check == upload::ReplyCheck::kAccepted &&
      (r.sequence != 9 || r.type != w.cx.current->object()->type || r.result != 0))
    abort();
  return 0;
}
