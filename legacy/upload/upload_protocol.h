#pragma once
// The upload exchange on the worker thread. build_task_chain sets up the fixed chain of eight
// tasks (connect, open the remote file, size, data, size again, close, open the done marker,
// bye); pump_round runs one round of the current task: send what its state calls for, wait on
// the socket for at most the state's time-out, take one datagram and check it (check_reply).
// Unanswered packets go again once older than the resend age; a task with no datagram from the
// server for the silence limit ends the upload with code 6.
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "upload_api.h"
#include "upload_codec.h"
#include "upload_objects.h"

namespace upload {

// Failure codes and their texts.
constexpr int kOpenFailed = 1;
constexpr int kNetworkLost = 6;
constexpr int kUserStopped = 7;
constexpr int kSizeMismatch = 8;
extern const char16_t kOpenFailedText[];
extern const char16_t kNetworkLostText[];
extern const char16_t kUserStoppedText[];
extern const char16_t kSizeMismatchText[];

constexpr uint32_t kResendAgeMs = 2000;
constexpr uint32_t kSilenceLimitMs = 50000;
constexpr uint32_t kProgressIntervalMs = 1000;
constexpr int kChainLength = 8;

// What the worker thread keeps of one upload. The pools outlive it.
struct UploadContext {
  CDataGroup* packets = nullptr;
  CTaskGroup* tasks = nullptr;
  TaskItem* current = nullptr;
  IUploadSink* sink = nullptr;
  sockaddr_in server{};
  std::u16string remote_path;
  std::u16string done_path;
  std::u16string local_path;
  std::u16string name;
  uint32_t next_sequence = 0;  // the next packet's number
  uint32_t session = 0;        // from the connect reply
  uint64_t file_size = 0;      // the local file's, once open
  uint64_t position = 0;       // where the server's copy ends
  bool failed = false;
  int failure_code = 0;
  std::u16string failure_text;
  int socket = -1;
  uint32_t bytes_since_report = 0;
  uint32_t report_tick = 0;
  uint32_t resend_age_ms = kResendAgeMs;
  uint32_t silence_limit_ms = kSilenceLimitMs;
  TaskItem* chain[kChainLength] = {};  // the tasks not yet given back, by index - 1
};

// A UDP socket on any local address and port 0; -1 on failure.
int open_upload_socket();

// Takes the eight tasks from the task pool and makes the first current. False (nothing taken)
// when the pool has no memory left.
bool build_task_chain(UploadContext& cx);

enum class ReplyCheck {
  kForeign,   // not from the server's address and port: not even activity
  kIgnored,   // from the server, but not a reply to what is in flight
  kAccepted,
};

// A datagram of `size` bytes received from `source`. Accepted when it comes from the server's
// IPv4 address and port (where the packets go), is a reply of the current task's type, long enough for its type and
// result, with a good check and result 0, carries the worker's session (all but connect) and
// answers a packet of the current task that is still in flight. `out` (optional) gets its fields.
ReplyCheck check_reply(const UploadContext& cx, const uint8_t* bytes, size_t size, const sockaddr_in& source,
                       Reply* out = nullptr);

// One round; 0 while the upload goes on, non-zero once it has ended (the stop flag ends it with
// code 7).
int pump_round(UploadContext& cx, const std::atomic<int>& stop);

// The end, to the sink (when one is set): the context's failure, else the current task's, else
// success.
void report_end(UploadContext& cx);

// Resets every task the upload still holds and gives it back with its packets.
void release_chain(UploadContext& cx);

}  // namespace upload
