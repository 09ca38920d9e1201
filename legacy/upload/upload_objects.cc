/*
 * Resets the pooled packet and task objects so each one leaves its pool in a known state.
 * reset_task also hands a task's in-flight packets back to their pool and closes its local file.
 */
#include "upload_objects.h"

#include <unistd.h>

#include <cstring>

#include "platform/clock.h"

void reset_packet(CData& packet) {
  packet.data = packet.buffer;
  packet.start = 0;
  packet.length = 0;
  packet.send_tick = platform::GetTickCount();
  packet.recv_session = 0;
  packet.send_session = 0;
  packet.sequence = 0;
  packet.type = 0;
  packet.reply_kind = 0;
  packet.spare = 0;
  packet.size_low = 0;
  packet.size_high = 0;
  packet.block = 0;
  packet.ack_length = 0;
}

namespace {

void initial_values(CTask& t) {
  t.index = t.type = t.state = t.open_mode = 0;
  t.reply_kind = 1;
  t.block_counter = 0;
  t.in_flight_count = 0;
  t.timeout = {0, 0};
  for (timeval& tv : t.timeouts) tv = {0, 0};
  t.window = 0;
  t.last_activity = platform::GetTickCount();
  t.overdue = nullptr;
  t.eof = 0;
  t.failed = 0;
  t.failure_code = 0;
  t.failure_text.clear();
}

}  // namespace

// file is set here because initial_values never touches it; reset_task closes the file before
// calling it.
CTask::CTask() : file(-1) { initial_values(*this); }

void reset_task(CTask& task) {
  // Each packet goes back to whichever pool owns it. The list holds only pointers, so it is
  // cleared afterwards.
  for (DataItem* item : task.in_flight) {
    reset_packet(*item->object());
    item->owner()->give_back(item);
  }
  task.in_flight.clear();
  if (task.file >= 0) close(task.file);
  task.file = -1;
  task.remote_path.clear();
  task.local_path.clear();
  initial_values(task);
}
