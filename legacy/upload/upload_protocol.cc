/*
 * Runs one upload as a fixed chain of tasks taken from the task pool, all sharing the
 * UploadContext. build_task_chain must run first. After that, each pump_round sends what the
 * current task's state calls for, waits on the socket, and passes at most one datagram through
 * check_reply. An accepted reply goes to on_accepted, which frees the answered packet, updates the
 * file position and calls advance to give the finished task back and make the next one current.
 * report_end and release_chain close the upload.
 */
#include "upload_protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"

namespace upload {

// The texts handed to the sink with the failure codes declared in the header.
const char16_t kOpenFailedText[] = u"打开本地文件失败";
const char16_t kNetworkLostText[] = u"网络连接断了";
const char16_t kUserStoppedText[] = u"用户退出上传过程";
const char16_t kSizeMismatchText[] = u"服务器文件大小与本地文件不一致";

namespace {

using platform::debug_printf;

enum State : uint32_t { kNew = 0, kSending = 1, kWaiting = 2, kResending = 3, kEnded = 4 };

struct TaskPlan {
  uint16_t type;
  uint32_t open_mode;
  uint32_t window;
  long timeouts_us[3];  // states 1, 2, 3
};

// Microsecond waits for states 1, 2 and 3: 2 s, 0.5 s and 0.3 s.
constexpr long kNormal[3] = {2000000, 500000, 300000};

// The data task sends with a wait of 0, so while it has room in its window of 30 it only checks
// for replies between sends. bye has window 0 and no waits, since it is never answered.
const TaskPlan kChain[kChainLength] = {
    {kConnect, 0, 1, {kNormal[0], kNormal[1], kNormal[2]}},
    {kOpen, 1, 1, {kNormal[0], kNormal[1], kNormal[2]}},
    {kSize, 0, 1, {kNormal[0], kNormal[1], kNormal[2]}},
    {kData, 0, 30, {0, 500000, 0}},
    {kSize, 0, 1, {kNormal[0], kNormal[1], kNormal[2]}},
    {kClose, 0, 1, {kNormal[0], kNormal[1], kNormal[2]}},
    {kOpen, 2, 1, {kNormal[0], kNormal[1], kNormal[2]}},
    {kBye, 0, 0, {0, 0, 0}},
};

// The 1-based index of the data task in kChain.
constexpr int kDataIndex = 4;

std::string utf8(const std::u16string& s) { return platform::utf16_to_utf8(s); }

// Rounds up to whole milliseconds: {0, 300001} gives 301 ms and {2, 0} gives 2000 ms.
int poll_ms(const timeval& tv) { return int(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000); }

// Records the failure on the task and ends it. fail_upload records it on the context only, so its
// callers set the task's state themselves; report_end prefers the context's failure.
void fail_task(CTask& t, int code, const char16_t* text) {
  t.failed = 1;
  t.failure_code = uint32_t(code);
  t.failure_text = text;
  t.state = kEnded;
}

void fail_upload(UploadContext& cx, int code, const char16_t* text) {
  cx.failed = true;
  cx.failure_code = code;
  cx.failure_text = text;
}

// The pool lock is held only around take; the reset happens after it is released.
DataItem* take_packet(UploadContext& cx) {
  DataItem* item;
  {
    std::lock_guard<CThreadLock> lock(cx.packets->lock());
    item = cx.packets->take();
  }
  if (item) reset_packet(*item->object());
  return item;
}

void give_back_packet(DataItem* item) {
  reset_packet(*item->object());
  item->owner()->give_back(item);
}

// The data task's first step: the local file, which must be a regular file (a FIFO would block,
// a folder opens on Linux), positioned where the server's copy ends. False when there is nothing
// to send: it could not be opened (code 1, the task ends) or the server has it all.
bool open_local_file(UploadContext& cx, CTask& t) {
  const std::string path = utf8(t.local_path);
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    fail_upload(cx, kOpenFailed, kOpenFailedText);
    t.state = kEnded;
    t.eof = 1;
    return false;
  }
  cx.file_size = uint64_t(st.st_size);
  // When the server already holds at least file_size bytes, or the seek fails, eof is set and
  // nothing is sent. pump_round then moves on, and the size check of task 5 decides the outcome.
  if (cx.position < cx.file_size && lseek(fd, off_t(cx.position), SEEK_SET) == off_t(cx.position)) {
    t.file = fd;
    return true;
  }
  t.eof = 1;
  close(fd);
  return false;
}

void close_local_file(CTask& t) {
  if (t.file >= 0) close(t.file);
  t.file = -1;
  t.eof = 1;
}

// The data task's next block: up to 1024 bytes; a shorter one (also 0 bytes) is the last.
DataItem* next_block(UploadContext& cx, CTask& t) {
  // Reads until the block is full or the file ends, retrying on EINTR. A read error closes the
  // file and sends nothing more, which leaves the server's copy short for task 5 to catch.
  if (t.eof || t.file < 0) return nullptr;
  DataItem* item = take_packet(cx);
  if (!item) return nullptr;
  CData& d = *item->object();
  uint8_t* bytes = d.data + kDataHeaderSize;
  size_t got = 0;
  while (got < kBlockSize) {
    ssize_t n = read(t.file, bytes + got, kBlockSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close_local_file(t);
      give_back_packet(item);
      return nullptr;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  // A 2048-byte file gives full blocks 0 and 1, then a read of 0 bytes; block 2 goes out with
  // length 0 and marks the end.
  if (got < kBlockSize) close_local_file(t);
  // Block numbers count from 0 each time the task starts, whatever the file offset is.
  d.block = t.block_counter++;
  d.length = uint32_t(build_data(d.data, d.block, bytes, got));
  // Kept so on_accepted can cap the server's acknowledged count at the bytes this block held.
  d.ack_length = uint32_t(got);
  d.type = kData;
  return item;
}

// The task's first packet. For the data task this opens the file when needed; other types build
// their single request.
DataItem* first_packet(UploadContext& cx, CTask& t) {
  if (t.type == kData) {
    // The file stays open when a round found no free packet for its first block.
    if (t.file < 0 && (t.eof || !open_local_file(cx, t))) return nullptr;
    return next_block(cx, t);
  }
  DataItem* item = take_packet(cx);
  if (!item) return nullptr;
  CData& d = *item->object();
  size_t length = 0;
  switch (t.type) {
    case kConnect: length = build_connect(d.data, platform::utf16_to_gbk(cx.name)); break;
    case kOpen: length = build_open(d.data, uint8_t(t.open_mode), platform::utf16_to_gbk(t.remote_path)); break;
    case kSize: length = build_size(d.data); break;
    case kClose: length = build_close(d.data); break;
    case kBye: length = build_bye(d.data); break;
    default: break;
  }
  if (length == 0) {  // cannot happen: the caller's texts were checked
    give_back_packet(item);
    return nullptr;
  }
  d.length = uint32_t(length);
  d.type = t.type;
  return item;
}

// A fresh packet gets the next sequence and the current session and is sealed. A resend reuses the
// sealed bytes, so its sequence stays the same. A bye (reply_kind 0) goes back to the pool at
// once. send_tick is renewed on each send, so the resend age counts from the latest one. Only
// fresh packets join in_flight.
void send_packet(UploadContext& cx, CTask& t, DataItem* item, bool fresh, uint32_t now) {
  CData& d = *item->object();
  if (fresh) {
    d.sequence = cx.next_sequence++;
    d.send_session = cx.session;
    d.reply_kind = t.reply_kind;
    seal(d.data, d.length, d.sequence, d.send_session);
  } else {
    d.reply_kind = 2;
  }
  sendto(cx.socket, d.data, d.length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&cx.server),
         sizeof cx.server);
  if (t.reply_kind != 1) {
    give_back_packet(item);
    return;
  }
  d.send_tick = now;
  if (fresh) {
    t.in_flight.push_back(item);
    ++t.in_flight_count;
  }
}

// Any other program on the server's host can send from there: only the socket the packets go to
// speaks for the server.
bool from_server(const UploadContext& cx, const sockaddr_in& source) {
  return source.sin_family == AF_INET && source.sin_addr.s_addr == cx.server.sin_addr.s_addr &&
         source.sin_port == cx.server.sin_port;
}

// index is 1-based, so chain[index] is the next task, and after task 8 current becomes null. The
// finished slot is set to null so release_chain skips it. The next task's last_activity restarts
// the silence limit.
void advance(UploadContext& cx, uint32_t now) {
  TaskItem* done = cx.current;
  const uint32_t index = done->object()->index;
  reset_task(*done->object());
  cx.tasks->give_back(done);
  cx.chain[index - 1] = nullptr;
  cx.current = index < uint32_t(kChainLength) ? cx.chain[index] : nullptr;
  if (cx.current) {
    cx.current->object()->last_activity = now;
    debug_printf("Change Task = %d\r\n", int(index + 1));
  }
}

// Reports only once more than 1000 ms have passed, and only while the data task runs. For example,
// 300000 bytes over 1500 ms gives 200000 bytes per second. The window restarts either way.
void report_progress(UploadContext& cx, uint32_t now) {
  const uint32_t elapsed = now - cx.report_tick;
  if (elapsed <= kProgressIntervalMs) return;
  if (cx.current && cx.current->object()->index == kDataIndex) {
    const uint64_t rate = uint64_t(cx.bytes_since_report) * 1000 / elapsed;
    const uint32_t speed = uint32_t(std::min<uint64_t>(rate, UINT32_MAX));
    const uint32_t low = uint32_t(cx.position), high = uint32_t(cx.position >> 32);
    if (cx.sink) cx.sink->OnProgress(cx.name.c_str(), speed, low, high);
    debug_printf("high = %d, low = %d, speed = %d\r\n", int(high), int(low), int(speed));
  }
  cx.bytes_since_report = 0;
  cx.report_tick = now;
}

void on_accepted(UploadContext& cx, const Reply& r, uint32_t now) {
  CTask& t = *cx.current->object();
  uint32_t acked = 0;
  // check_reply has already ensured a packet with this sequence is in flight; only the data task
  // counts acknowledged bytes.
  for (auto it = t.in_flight.begin(); it != t.in_flight.end(); ++it) {
    if ((*it)->object()->sequence != r.sequence) continue;
    // The server's count, but never more than the block held.
    if (t.type == kData) acked = std::min<uint32_t>(r.ack_length, (*it)->object()->ack_length);
    DataItem* item = *it;
    t.in_flight.erase(it);
    --t.in_flight_count;
    if (t.overdue == item) t.overdue = nullptr;
    give_back_packet(item);
    break;
  }
  cx.position += acked;
  cx.bytes_since_report += acked;
  report_progress(cx, now);

  // For example, high 1 and low 0 give 4294967296.
  const uint64_t size = (uint64_t(r.size_high) << 32) | r.size_low;
  switch (t.index) {
    case 1:
      // The session comes from the reply's header, not from new_session.
      cx.session = r.session;
      debug_printf("完成连接，PORT = %d\r\n", int(cx.session));
      break;
    case 2: debug_printf("完成打开文件 = %s\r\n", utf8(t.remote_path).c_str()); break;
    case 3:
      // The data task resumes from the server's size.
      cx.position = size;
      debug_printf("完成获取文件大小, = %d, %d\r\n", int(r.size_high), int(r.size_low));
      break;
    case 4:
      // The data task stays current until its file is read out and every block is answered.
      if (!t.eof || !t.in_flight.empty()) return;
      debug_printf("完成上传文件 = %s\r\n", utf8(t.local_path).c_str());
      break;
    case 5:
      cx.position = size;
      debug_printf("完成确认文件大小, = %d, %d\r\n", int(r.size_high), int(r.size_low));
      // A longer or shorter copy on the server, or a local file that could not be read to its
      // end, must not end in success and a done marker.
      if (cx.position != cx.file_size) {
        fail_task(t, kSizeMismatch, kSizeMismatchText);
        return;
      }
      break;
    case 6: debug_printf("完成关闭文件 = %s\r\n", utf8(t.remote_path).c_str()); break;
    case 7: debug_printf("完成在服务器上创建done文件 = %s\r\n", utf8(t.remote_path).c_str()); break;
    default: break;
  }
  advance(cx, now);
}

}  // namespace

int open_upload_socket() {
  // Binding to port 0 lets the system pick the local port.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Either all eight tasks are taken under the pool lock or none are: on a shortage, those taken so
// far are given back. Configuration from kChain happens after the lock is released.
bool build_task_chain(UploadContext& cx) {
  {
    std::lock_guard<CThreadLock> lock(cx.tasks->lock());
    for (int i = 0; i < kChainLength; ++i) {
      cx.chain[i] = cx.tasks->take();
      if (cx.chain[i]) continue;
      for (int k = 0; k < i; ++k) {
        cx.tasks->give_back(cx.chain[k]);
        cx.chain[k] = nullptr;
      }
      return false;
    }
  }
  const uint32_t now = platform::GetTickCount();
  for (int i = 0; i < kChainLength; ++i) {
    CTask& t = *cx.chain[i]->object();
    reset_task(t);
    const TaskPlan& plan = kChain[i];
    t.index = uint32_t(i + 1);
    t.type = plan.type;
    t.open_mode = plan.open_mode;
    t.window = plan.window;
    t.reply_kind = plan.type == kBye ? 0 : 1;
    // Splits microseconds: 2000000 becomes {2, 0} and 500000 becomes {0, 500000}.
    for (int k = 0; k < 3; ++k) t.timeouts[k] = {plan.timeouts_us[k] / 1000000, plan.timeouts_us[k] % 1000000};
    // Only the open with mode 2 targets the done marker; every other task carries the remote
    // file's path.
    t.remote_path = plan.open_mode == 2 ? cx.done_path : cx.remote_path;
    t.local_path = cx.local_path;
    t.last_activity = now;
  }
  cx.current = cx.chain[0];
  cx.report_tick = now;
  return true;
}

ReplyCheck check_reply(const UploadContext& cx, const uint8_t* bytes, size_t size, const sockaddr_in& source,
                       Reply* out) {
  // The source is tested first, so a foreign datagram never counts as activity.
  if (!from_server(cx, source)) return ReplyCheck::kForeign;
  if (!cx.current) return ReplyCheck::kIgnored;
  const CTask& t = *cx.current->object();
  Reply r;
  if (!parse_reply(bytes, size, r) || r.type != t.type || r.result != 0) return ReplyCheck::kIgnored;
  // The connect reply is exempt because the worker has no session until it arrives.
  if (r.type != kConnect && r.session != cx.session) return ReplyCheck::kIgnored;
  // Only an answer to a packet still in flight: a late copy of an earlier reply of the same type
  // (a stale size, an open that made no marker) or a second copy of one must not count.
  bool in_flight = false;
  for (const DataItem* item : t.in_flight) in_flight = in_flight || item->object()->sequence == r.sequence;
  if (!in_flight) return ReplyCheck::kIgnored;
  if (out) *out = r;
  return ReplyCheck::kAccepted;
}

int pump_round(UploadContext& cx, const std::atomic<int>& stop) {
  if (!cx.current) return -1;
  CTask* t = cx.current->object();
  // A stop request ends the current task with code 7.
  if (stop.load()) fail_task(*t, kUserStopped, kUserStoppedText);
  if (t->state == kEnded) return -1;

  uint32_t now = platform::GetTickCount();
  t->overdue = nullptr;
  // Only the first packet older than the resend age is resent in a round.
  for (DataItem* item : t->in_flight) {
    if (now - item->object()->send_tick > cx.resend_age_ms) {
      t->overdue = item;
      break;
    }
  }
  DataItem* send = nullptr;
  bool fresh = true;
  // State order: new sends the first packet, an overdue packet is resent, a full window or a
  // read-out file waits, and otherwise the data task sends its next block. Other tasks have window
  // 1, so once their packet is out they only wait.
  if (t->state == kNew) {
    t->timeout = t->timeouts[0];
    send = first_packet(cx, *t);
  } else if (t->overdue) {
    t->state = kResending;
    t->timeout = t->timeouts[2];
    send = t->overdue;
    fresh = false;
  } else if (t->in_flight_count >= t->window || t->eof) {
    t->state = kWaiting;
    t->timeout = t->timeouts[1];
  } else {
    t->state = kSending;
    t->timeout = t->timeouts[0];
    if (t->type == kData) send = next_block(cx, *t);
  }
  if (send) {
    // bye ends as soon as it is sent, since no reply is awaited.
    if (fresh) t->state = t->type == kBye ? kEnded : kSending;
    send_packet(cx, *t, send, fresh, now);
  }

  bool accepted = false;
  pollfd p{cx.socket, POLLIN, 0};
  // An ended task does not wait, so the round after a bye returns at once.
  int n = poll(&p, 1, t->state == kEnded ? 0 : poll_ms(t->timeout));
  if ((n < 0 && errno != EINTR) || (n > 0 && (p.revents & (POLLERR | POLLNVAL)))) {
    // A socket error after the bye has gone out does not turn a finished upload into a failure.
    if (t->state != kEnded || t->type != kBye) {
      fail_upload(cx, kNetworkLost, kNetworkLostText);
      t->state = kEnded;
    }
  } else if (n > 0 && (p.revents & POLLIN)) {
    // With no free packet, the datagram stays queued for a later round.
    DataItem* in = take_packet(cx);
    if (in) {
      CData& d = *in->object();
      sockaddr_in source{};
      socklen_t source_len = sizeof source;
      // MSG_TRUNC: the datagram's real length, so one longer than the buffer is seen as such.
      ssize_t got = recvfrom(cx.socket, d.data, CData::kCapacity, MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&source), &source_len);
      now = platform::GetTickCount();
      Reply r;
      ReplyCheck check = ReplyCheck::kForeign;
      // A datagram from the server that is too long is still counted as activity but never parsed.
      if (got > 0 && size_t(got) <= CData::kCapacity)
        check = check_reply(cx, d.data, size_t(got), source, &r);
      else if (got > 0 && from_server(cx, source))
        check = ReplyCheck::kIgnored;
      if (check != ReplyCheck::kForeign) t->last_activity = now;
      // r holds copies of the fields, so the buffer can go back before on_accepted runs.
      give_back_packet(in);
      if (check == ReplyCheck::kAccepted) {
        on_accepted(cx, r, now);
        accepted = true;
      }
    }
  }

  if (!cx.current) return 0;
  t = cx.current->object();
  // Covers a data task that finishes without a reply this round, such as when the server already
  // held the whole file or a read error left nothing in flight. A task ended by a failed open is
  // excluded.
  if (!accepted && t->index == kDataIndex && t->eof && t->in_flight.empty() && t->state != kEnded) {
    debug_printf("完成上传文件 = %s\r\n", utf8(t->local_path).c_str());
    advance(cx, now);
    if (!cx.current) return 0;
    t = cx.current->object();
  }
  // Silence is measured since the last datagram from the server or since the task became current.
  if (t->state != kEnded && now - t->last_activity > cx.silence_limit_ms)
    fail_task(*t, kNetworkLost, kNetworkLostText);
  return 0;
}

void report_end(UploadContext& cx) {
  if (!cx.sink) return;
  const CTask* t = cx.current ? cx.current->object() : nullptr;
  // The context's failure (open failed, socket error) takes precedence over the task's (stop,
  // silence, size mismatch).
  if (cx.failed)
    cx.sink->OnFailed(cx.name.c_str(), cx.failure_code, cx.failure_text.c_str());
  else if (t && t->failed)
    cx.sink->OnFailed(cx.name.c_str(), int(t->failure_code), t->failure_text.c_str());
  else
    cx.sink->OnSucceeded(cx.name.c_str());
}

void release_chain(UploadContext& cx) {
  // Slots set to null by advance are skipped; current is cleared because its task has been given
  // back.
  for (TaskItem*& item : cx.chain) {
    if (!item) continue;
    reset_task(*item->object());
    cx.tasks->give_back(item);
    item = nullptr;
  }
  cx.current = nullptr;
}

}  // namespace upload
