#pragma once
// The pooled objects of an upload: CData, one packet buffer, and CTask, one task of the protocol's
// chain (upload_protocol.h), with their resets; CDataGroup and CTaskGroup, the two pools.
#include <sys/time.h>

#include <cstdint>
#include <list>
#include <string>

#include "double_list.h"
#include "thread_lock.h"

// One packet, sent or received. A request is built into `buffer` from `start` on, `length` bytes.
struct CData {
  static constexpr uint32_t kCapacity = 2048;

  uint8_t buffer[kCapacity];
  uint8_t* data;          // the object's own buffer
  uint32_t start;         // where the packet begins in the buffer
  uint32_t length;        // bytes of the packet
  uint32_t send_tick;     // tick of the last send
  uint32_t recv_session;  // a reply's header session
  uint32_t send_session;  // the session the packet carries
  uint32_t sequence;
  uint32_t type;
  uint32_t reply_kind;    // 1 waits for a reply, 2 sent again, 0 dropped once sent
  uint32_t spare;
  uint32_t size_low;
  uint32_t size_high;
  uint32_t block;
  uint32_t ack_length;    // a data packet: the bytes of its block
};

class CDataGroup : public std_tool_lib::CDoubleList<CData, CThreadLock> {
 public:
  ~CDataGroup() override = default;
};
using DataItem = CDataGroup::Item;

// Before use and before going back: every field 0, the send tick now, the pointer at the buffer.
void reset_packet(CData& packet);

struct CTask {
  CTask();

  uint32_t index;          // 1 to 8 in the chain
  uint32_t type;           // UploadTaskType
  uint32_t state;          // 0 new, 1 sending, 2 waiting, 3 resending, 4 ended
  uint32_t open_mode;      // open tasks: 1 the remote file, 2 the done marker
  uint32_t reply_kind;     // 1 its packets wait for replies, 0 a packet is dropped once sent
  uint32_t block_counter;  // data task: the next block's number
  std::list<DataItem*> in_flight;
  uint32_t in_flight_count;
  timeval timeout;         // this round's wait
  timeval timeouts[3];     // the waits of states 1, 2 and 3
  uint32_t window;         // packets in flight at most
  uint32_t last_activity;  // tick
  DataItem* overdue;
  uint32_t eof;
  std::u16string remote_path;
  std::u16string local_path;
  int file;                // the local file, -1 when closed
  uint32_t failed;
  uint32_t failure_code;
  std::u16string failure_text;
};

class CTaskGroup : public std_tool_lib::CDoubleList<CTask, CThreadLock> {
 public:
  ~CTaskGroup() override = default;
};
using TaskItem = CTaskGroup::Item;

// The construction values again; every packet in flight is reset and given back to its pool, an
// open file closed, both paths cleared.
void reset_task(CTask& task);
