/*
 * Runs the client end of a datagram session with the bridge. Init connects a UDP socket, starts a
 * receive thread and sends a registration header until that thread sees the matching ORVO_STATS_OK
 * reply. The Send methods put a protobuf body after a session header and send it without blocking.
 * Close sends a BYE and sets the flags that stop further sends and end the thread. The object and
 * the thread share one State through a shared_ptr, so the socket closes only when both have let
 * go. send_mutex orders every send against Close, and reply_mutex with reply_cv carry the
 * registration answer from the thread to Init.
 */
#include "udp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "datagram.h"
#include "loader_server.pb.h"
#include "platform/log.h"

namespace hostbridge_client {

namespace {

// Init waits at most kRegisterTries times kRegisterWait, here 3 × 500 ms = 1.5 s, for the bridge's
// answer before it gives up.
constexpr int kRegisterTries = 3;
constexpr auto kRegisterWait = std::chrono::milliseconds(500);
// Poll timeout of the receive thread; it bounds how long Run takes to notice stop after Close or a
// failed Init.
constexpr int kPollMs = 100;
// The bridge forgets our id only on a BYE: worth a short wait for a full socket to drain.
constexpr int kByePatienceMs = 200;
// Larger than any valid datagram, so that an oversized one is seen as such (MSG_TRUNC too).
constexpr size_t kReceiveBuffer = 2048;

}  // namespace

// Everything the receive thread touches, owned jointly by the object and the thread, so it
// outlives whichever of them finishes first.
struct UdpClient::State {
  // Runs when the last owner drops its pointer, so the socket is closed only after the thread has
  // also let go of State.
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  // Module id written into every outgoing header; incoming commands that carry any other id are
  // dropped.
  int64_t id = 0;
  // Event sink from Init, not owned; it is called only from Receive, that is, on the receive
  // thread.
  ORVO_CLIENT::SessionEvent* sink = nullptr;

  // Sends and Close: nothing follows the BYE on the wire.
  std::mutex send_mutex;
  bool open = false;    // Init succeeded and Close has not run
  bool closed = false;  // Close has run
  // Cleared by Close and by a failed Init before stop is set, so no new sink call starts
  // afterwards; a callback that already passed the check may still be running.
  std::atomic<bool> callbacks{true};
  // Checked by Run at the top of each loop turn.
  std::atomic<bool> stop{false};

  std::mutex reply_mutex;
  std::condition_variable reply_cv;
  // Set once by the receive thread when the bridge answers the registration; Init waits on it
  // through reply_cv under reply_mutex.
  bool registered = false;

  // Under send_mutex.
  // `patience_ms` > 0 lets a full socket drain that long (the BYE only).
  bool SendLocked(const std::string& datagram, const char* what, int patience_ms = 0) {
    // False before Init succeeds and after Close, so nothing reaches the wire after the BYE.
    if (!open) return false;
    // A datagram longer than SESSION::kMaxDatagram is never sent, not even cut short.
    if (datagram.size() > SESSION::kMaxDatagram) {
      platform::debug_printf("hostbridge_client: %s dropped: %zu bytes\n", what, datagram.size());
      return false;
    }
    // MSG_DONTWAIT keeps a caller from blocking on a full socket buffer; MSG_NOSIGNAL suppresses
    // SIGPIPE.
    ssize_t n = ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Only the BYE passes a patience. It waits up to that long for room and then tries once more.
    // Other datagrams are dropped at once when the buffer is full.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && patience_ms > 0) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, patience_ms) > 0)
        n = ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // A failed send, or one that sent fewer bytes than the datagram holds, is logged and reported
    // as false.
    if (n != static_cast<ssize_t>(datagram.size())) {
      platform::debug_printf("hostbridge_client: %s dropped: %s\n", what, std::strerror(errno));
      return false;
    }
    return true;
  }

  bool Send(ORVO::header::Command cmd, const google::protobuf::MessageLite* body,
            const char* what) {
    // ACT_SET marks a request; the bridge's answers arrive as ACT_RETURN and are filtered out in
    // Receive.
    std::string datagram = SESSION::WriteHeader(id, cmd, ORVO::header::ACT_SET);
    if (body) datagram += body->SerializePartialAsString();
    // The lock is taken only after the datagram is built, so serialization does not hold up Close
    // or other senders.
    std::lock_guard<std::mutex> lock(send_mutex);
    return SendLocked(datagram, what);
  }

  void Receive(const uint8_t* data, size_t size) {
    SESSION::HeaderFields h = SESSION::ReadHeader(data, size);
    if (h.act == ORVO::header::ACT_RETURN) {
      // Replies are discarded, except the one that completes the registration.
      if (h.id == id && h.cmd == ORVO::header::ORVO_STATS_OK) {
        std::lock_guard<std::mutex> lock(reply_mutex);
        registered = true;
        reply_cv.notify_all();
      }
      return;
    }
    // A header read as ORVO_DEFAULT is treated as unreadable and dropped before the id is
    // compared.
    if (h.cmd == ORVO::header::ORVO_DEFAULT) {
      platform::debug_printf("hostbridge_client: unreadable datagram of %zu bytes dropped\n", size);
      return;
    }
    if (h.id != id) {
      platform::debug_printf("hostbridge_client: datagram for another id dropped (cmd %d)\n",
                             int(h.cmd));
      return;
    }
    // Once Close has run, no sink call starts, not even for a QUIT.
    if (!callbacks.load()) return;
    switch (h.cmd) {
      case ORVO::header::ORVO_QUIT:
        sink->OnSessionClose();
        break;
      case ORVO::header::ORVO_TV_HIDEORSHOW:
        sink->OnShowHide();
        break;
      case ORVO::header::ORVO_PARAM_PARSE_XML: {
        // Parsed from the whole datagram, as the bridge reads bodies; a body that does not parse
        // to its end is not passed on.
        ORVO::ORVO_PARSED_XML body;
        if (!body.ParsePartialFromArray(data, static_cast<int>(size))) {
          platform::debug_printf("hostbridge_client: malformed parameter dropped\n");
          return;
        }
        // The record lives on this stack frame, so the sink can use it only during OnParsedXml.
        ORVO_CLIENT::ParsedXmlRecord record{body.param_type(), body.file_path()};
        sink->OnParsedXml(&record);
        break;
      }
      default:
        platform::debug_printf("hostbridge_client: command %d dropped\n", int(h.cmd));
        break;
    }
  }

  void Run() {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBuffer]);
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, kPollMs);
      // EINTR is retried. Any other poll failure ends the thread for good, and no further commands
      // are delivered.
      if (r < 0 && errno != EINTR) {
        platform::debug_printf("hostbridge_client: poll: %s\n", std::strerror(errno));
        return;
      }
      if (r <= 0) continue;
      // MSG_TRUNC makes recv return the datagram's real length even when it exceeds the buffer. A
      // 3000-byte datagram read into the 2048-byte buffer returns 3000, and the size check below
      // then drops it.
      ssize_t n = ::recv(fd, buffer.get(), kReceiveBuffer, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        // The bridge has gone (ICMP): recv consumed the error, so the loop does not spin.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          platform::debug_printf("hostbridge_client: recv: %s\n", std::strerror(errno));
        continue;
      }
      if (static_cast<size_t>(n) > SESSION::kMaxDatagram) {
        platform::debug_printf("hostbridge_client: datagram of %zd bytes dropped\n", n);
        continue;
      }
      Receive(buffer.get(), static_cast<size_t>(n));
    }
  }
};

UdpClient::UdpClient() : state_(std::make_shared<State>()) {}

// Destroy closes the session and joins the thread, or detaches it when the object is destroyed on
// its own receive thread.
UdpClient::~UdpClient() { Destroy(); }

// Returns true only after the bridge has answered. A failure before the socket is stored leaves
// the object as new, so Init may be tried again. After a registration timeout the object is closed
// for good.
bool UdpClient::Init(const SessionInitRecord* record) {
  if (!record || !record->event_sink || !record->service_ip) return false;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.send_mutex);
    // closed refuses reuse after Close, and fd >= 0 refuses a second Init.
    if (s.closed || s.fd >= 0) return false;  // one session per object
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(record->service_port);
  // Port 0, and any text that inet_pton does not read as an IPv4 address, are refused before a
  // socket is made.
  if (record->service_port == 0 || ::inet_pton(AF_INET, record->service_ip, &addr.sin_addr) != 1) {
    platform::debug_printf("hostbridge_client: bad service address %s:%u\n", record->service_ip,
                           unsigned(record->service_port));
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // connect fixes the peer, so the later send calls need no address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    platform::debug_printf("hostbridge_client: connect: %s\n", std::strerror(errno));
    ::close(fd);
    return false;
  }
  // These are written before open is set and before the thread starts, so the senders and the
  // thread see them without further locking.
  s.fd = fd;
  s.id = static_cast<int64_t>(record->module_id);
  s.sink = record->event_sink;
  {
    std::lock_guard<std::mutex> lock(s.send_mutex);
    s.open = true;
  }
  // The thread keeps its own reference, so State and the socket stay alive if the object is
  // destroyed while the thread runs.
  std::shared_ptr<State> shared = state_;
  thread_ = std::thread([shared] { shared->Run(); });

  const std::string hello =
      SESSION::WriteHeader(s.id, ORVO::header::ORVO_STATS_OK, ORVO::header::ACT_SET);
  // A lost hello or a lost reply is covered by resending. A send failure is not checked here and
  // shows up as a timeout.
  for (int i = 0; i < kRegisterTries; ++i) {
    {
      std::lock_guard<std::mutex> lock(s.send_mutex);
      s.SendLocked(hello, "registration");
    }
    std::unique_lock<std::mutex> lock(s.reply_mutex);
    // The predicate also catches a reply that arrived before this wait began, because registered
    // stays true once set.
    if (s.reply_cv.wait_for(lock, kRegisterWait, [&] { return s.registered; })) return true;
  }
  platform::debug_printf("hostbridge_client: no answer from %s:%u\n", record->service_ip,
                         unsigned(record->service_port));
  {
    // open and closed are set as Close would set them, but no BYE is sent, since the bridge never
    // answered.
    std::lock_guard<std::mutex> lock(s.send_mutex);
    s.open = false;
    s.closed = true;
  }
  s.callbacks = false;
  s.stop = true;
  // Run notices stop within about one poll timeout, so this join does not wait long.
  thread_.join();
  return false;
}

bool UdpClient::SendPopupWindow(const char* url) {
  ORVO::ORVO_POPUP_WINDOW body;
  // A null url is sent as an empty string.
  body.set_url(url ? url : "");
  return state_->Send(ORVO::header::ORVO_POPUP_WINDOW, &body, "popup window");
}

bool UdpClient::SendVaStatus(const VaStatusRecord* r) {
  // A null record sends nothing and returns false.
  if (!r) return false;
  ORVO::ORVO_VA_STATUS body;
  body.set_http_download_speed(r->http_download_speed);
  body.set_http_accelerator_count(r->http_accelerator_count);
  body.set_p2p_download_speed(r->p2p_download_speed);
  body.set_p2p_upload_speed(r->p2p_upload_speed);
  body.set_p2p_download_count(r->p2p_download_count);
  body.set_p2p_upload_count(r->p2p_upload_count);
  body.set_p2p_backup_count(r->p2p_backup_count);
  body.set_total_filelength(r->total_filelength);
  body.set_total_downloaded(r->total_downloaded);
  body.set_total_not_download_filelength(r->total_not_download_filelength);
  return state_->Send(ORVO::header::ORVO_VA_STATUS, &body, "status");
}

bool UdpClient::SendBalloonHint(const BalloonHintRecord* r) {
  if (!r) return false;
  ORVO::ORVO_BALLOONHINT body;
  body.set_title(r->title);
  body.set_content(r->content);
  return state_->Send(ORVO::header::ORVO_BALLOONHINT, &body, "tip");
}

bool UdpClient::SendAutoUpdateStatus(const AutoUpdateStatusRecord* r) {
  if (!r) return false;
  ORVO::ORVO_AUTO_UPDATE_STATUS body;
  body.set_mandatory(r->mandatory);
  body.set_version(r->version);
  body.set_description(r->description);
  body.set_exe(r->exe_name);
  return state_->Send(ORVO::header::ORVO_AUTOUPDATE_STATUS, &body, "update offer");
}

// Holding send_mutex for the whole call means a concurrent Send either finishes before the BYE or
// finds open false afterwards. A repeated call does nothing. The thread is told to stop but is not
// joined here.
void UdpClient::Close() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.send_mutex);
  if (s.closed) return;
  s.callbacks = false;
  // open is false when Init never succeeded, so no BYE goes out in that case.
  if (s.open) {
    s.SendLocked(SESSION::WriteHeader(s.id, ORVO::header::ORVO_BYE, ORVO::header::ACT_SET), "bye",
                 kByePatienceMs);
  }
  s.open = false;
  s.closed = true;
  s.stop = true;
}

void UdpClient::Destroy() {
  Close();
  if (!thread_.joinable()) return;
  // On the receive thread itself, for example from inside a callback, join would wait on its own
  // thread. Detaching lets the thread finish with its own reference to State.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // the thread holds its state and ends after this callback
  else
    thread_.join();
}

}  // namespace hostbridge_client
