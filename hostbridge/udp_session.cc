/*
 * Receives datagrams on a loopback UDP socket, with each handler bound to a strand so only one
 * runs at a time over the shared receive buffer. Dispatch reads the header, fills a fixed record
 * from the body for the matching shell callback, and answers with an ACT_RETURN header after the
 * callback returns. Registrations fill the client list, which quit and show messages use later.
 * Parsed-XML parameters are forwarded unchanged to the registered client, and some also request a
 * show or write an init file. Every send passes through send_mutex_ and the closed_ flag, so Close
 * stops all sending at once.
 */
#include "udp_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "debug_out.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "shell_records.h"

namespace SESSION {
namespace {

using Command = ORVO::header::Command;

// With no NUL, find returns npos and the whole string is kept.
std::string CutAtNul(const std::string& s) { return s.substr(0, s.find('\0')); }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf returns the full length it wanted, so the result is cut to the 511 characters that
// fit.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  return std::string(buf, std::min(size_t(n), sizeof buf - 1));
}

// One line per field for the debug output; the 64-bit counts go through PRIu64.
std::string VaStatusBlock(const ORVO::ORVO_VA_STATUS& s) {
  std::string out;
  out += Format("http_download_speed_: %f\n", double(s.http_download_speed()));
  out += Format("http_accelerator_count_: %u\n", s.http_accelerator_count());
  out += Format("p2p_download_speed_: %f\n", double(s.p2p_download_speed()));
  out += Format("p2p_upload_speed_: %f\n", double(s.p2p_upload_speed()));
  out += Format("p2p_download_count_: %u\n", s.p2p_download_count());
  out += Format("p2p_upload_count_: %u\n", s.p2p_upload_count());
  out += Format("p2p_backup_count_: %u\n", s.p2p_backup_count());
  out += Format("total_filelength_: %" PRIu64 "\n", uint64_t(s.total_filelength()));
  out += Format("total_downloaded_: %" PRIu64 "\n", uint64_t(s.total_downloaded()));
  out += Format("total_not_download_filelength_: %" PRIu64 "\n",
                uint64_t(s.total_not_download_filelength()));
  return out;
}

bool IsLoopback(const boost::asio::ip::udp::endpoint& ep) {
  // to_uint is in host order, so shifting by 24 leaves the first octet; any 127.x.y.z passes.
  return ep.address().is_v4() && (ep.address().to_v4().to_uint() >> 24) == 127;
}

}  // namespace

// Escapes the five XML special characters in the path, cut at its first NUL, then puts '\r' before
// every '\n'; for example, "a<b" becomes "a&lt;b" inside videoid.
std::string InitOkText(const std::string& file_path) {
  std::string id;
  for (char c : CutAtNul(file_path)) {
    switch (c) {
      case '&':
        id += "&amp;";
        break;
      case '<':
        id += "&lt;";
        break;
      case '>':
        id += "&gt;";
        break;
      case '"':
        id += "&quot;";
        break;
      case '\'':
        id += "&apos;";
        break;
      default:
        id += c;
    }
  }
  std::string text = "<init><videoid>" + id + "</videoid></init>\r\n";
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Udp_Session::Udp_Session(boost::asio::io_context& io, uint16_t port)
    : strand_(boost::asio::make_strand(io)), socket_(io) {
  socket_.open(udp::v4());
  // Client programs started later must not inherit the socket (and with it the port).
  int flags = fcntl(socket_.native_handle(), F_GETFD);
  if (flags >= 0) fcntl(socket_.native_handle(), F_SETFD, flags | FD_CLOEXEC);
  socket_.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
}

Udp_Session::~Udp_Session() = default;

void Udp_Session::SetCallbacks(PopWndCallback pop_wnd, VaStatusCallback va_status,
                               BalloonHintCallback balloon_hint, AutoUpdateCallback auto_update) {
  pop_wnd_ = pop_wnd;
  va_status_ = va_status;
  balloon_hint_ = balloon_hint;
  auto_update_ = auto_update;
}

uint16_t Udp_Session::LocalPort() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  // Returns 0 when the local endpoint cannot be read.
  return ec ? 0 : ep.port();
}

void Udp_Session::StartReceive() {
  // No new receive once closed, so the chain of receives ends.
  if (closed_) return;
  // One receive at a time shares buffer_ and sender_; the strand runs OnReceive calls one after
  // another.
  socket_.async_receive_from(
      boost::asio::buffer(buffer_, sizeof buffer_), sender_,
      boost::asio::bind_executor(strand_, [this](const boost::system::error_code& ec,
                                                 size_t bytes) { OnReceive(ec, bytes); }));
}

void Udp_Session::OnReceive(const boost::system::error_code& ec, size_t bytes) {
  // operation_aborted comes when the socket is closed; in that case the receive is not rearmed.
  if (closed_ || ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    DebugOut(ec.message());
  } else if (bytes > kMaxDatagram) {
    // Linux cuts an oversized datagram to the buffer without a word; the extra byte tells.
    DebugOut(strerror(EMSGSIZE));
  } else {
    // Any exception is logged and swallowed, so one bad datagram cannot end the receive chain.
    try {
      Dispatch(buffer_, bytes, sender_);
    } catch (const std::exception& e) {
      DebugOut(std::string("udp session: datagram handling failed: ") + e.what() + "\n");
    } catch (...) {
      DebugOut("udp session: datagram handling failed\n");
    }
  }
  // Rearmed after errors and oversized datagrams alike.
  StartReceive();
}

void Udp_Session::Dispatch(const uint8_t* data, size_t size, const udp::endpoint& sender) {
  // Checked before the header is read, so a foreign datagram is never parsed.
  if (!IsLoopback(sender)) {
    DebugOut("udp session: dropped a datagram from " + sender.address().to_string() +
             ", outside 127.0.0.0/8\n");
    return;
  }
  HeaderFields h = ReadHeader(data, size);
  // A reply is dropped, so one reply never triggers another.
  if (h.act == ORVO::header::ACT_RETURN) {
    DebugOut(Format("udp session: dropped a reply datagram (id %" PRId64 ", cmd %d)\n", h.id,
                    int(h.cmd)));
    return;
  }
  // Kept for SendReturn, which puts this id into the reply.
  last_header_id_ = h.id;
  switch (h.cmd) {
    case ORVO::header::ORVO_STATS_OK:
      OnRegister(h.id, sender);
      break;
    case ORVO::header::ORVO_BYE:
      clients_.Remove(h.id);
      break;
    case ORVO::header::ORVO_POPUP_WINDOW: {
      PopupUrl url;
      {
        // The body is parsed in an inner scope, so the message is gone before the callback runs;
        // the record holds its own copy of the text.
        ORVO::ORVO_POPUP_WINDOW body;
        ParseBody(data, size, &body);
        FillPopupUrl(body, &url);
      }
      DebugOut("on pop wnd callback!");
      // A missing callback is skipped, but the reply is still sent below.
      if (pop_wnd_) pop_wnd_(url.units);
      break;
    }
    case ORVO::header::ORVO_VA_STATUS: {
      VaStatusInfo info;
      std::string block;
      {
        ORVO::ORVO_VA_STATUS body;
        ParseBody(data, size, &body);
        block = VaStatusBlock(body);
        FillVaStatusInfo(body, &info);
      }
      DebugOut("va status print...\n");
      DebugOut(block);
      DebugOut("on va status callback!");
      // The callback runs to the end before SendReturn, so the client gets its reply only after
      // the shell has the data.
      if (va_status_) va_status_(&info);
      break;
    }
    case ORVO::header::ORVO_BALLOONHINT: {
      BalloonHintInfo info;
      {
        ORVO::ORVO_BALLOONHINT body;
        ParseBody(data, size, &body);
        FillBalloonHintInfo(body, &info);
      }
      if (balloon_hint_) balloon_hint_(&info);
      break;
    }
    case ORVO::header::ORVO_AUTOUPDATE_STATUS: {
      AutoUpdateInfo info;
      {
        ORVO::ORVO_AUTO_UPDATE_STATUS body;
        ParseBody(data, size, &body);
        FillAutoUpdateInfo(body, &info);
      }
      DebugOut("update status callback!\n");
      if (auto_update_) auto_update_(&info);
      break;
    }
    case ORVO::header::ORVO_PARAM_PARSE_XML:
      OnParsedXml(data, size, h.id);
      // Forwarded without a reply to the sender.
      return;  // never answered
    default:
      DebugOut(Format("udp session: nothing to do for cmd %d (id %" PRId64 "), dropped\n",
                      int(h.cmd), h.id));
      // Unknown commands get no reply.
      return;
  }
  // The reply goes to the sender's address, not to the listed endpoint.
  SendReturn(h.cmd, sender);
}

void Udp_Session::OnRegister(int64_t id, const udp::endpoint& sender) {
  client_info info;
  // Address and port are stored in host order; SendLocked converts them back.
  info.address = sender.address().to_v4().to_uint();
  info.port = sender.port();
  // The suites expect a second registration of a listed id to keep the first endpoint.
  clients_.Add(id, info);
}

// Forwards a parameter datagram unchanged to the client registered under target; types 1 and 2 for
// an unregistered target also request a show, and type 1 writes the init file first.
void Udp_Session::OnParsedXml(const uint8_t* data, size_t size, int64_t target) {
  int32_t param_type;
  std::string file_path;
  {
    ORVO::ORVO_PARSED_XML body;
    ParseBody(data, size, &body);
    param_type = body.param_type();
    file_path = CutAtNul(body.file_path());
  }
  std::shared_ptr<client_info> info = clients_.Find(target);
  if (!info) {
    // Type 0 for an unregistered id is dropped at once, before any show request.
    if (param_type == 0) {
      DebugOut(Format("udp session: parameter for unregistered id %" PRId64 " dropped\n", target));
      return;
    }
    if (param_type == 1) {
      DebugOut("Loader收到高清参数!\r\n");
      DebugOut(platform::gbk_to_utf8(file_path));
      DebugOut("通知Loader检测网络电视是否启动起来了");
      if (event_) event_->ShowRequest();
      // Writes the init file from the GBK path; the path is converted to UTF-8 only for the log.
      WriteInitOk(file_path);
    } else if (param_type == 2) {
      DebugOut("启动网络电视!");
      if (event_) event_->ShowRequest();
    }
    // Looked up again after the requests; if the id is still missing, the datagram is dropped.
    info = clients_.Find(target);
    if (!info) {
      DebugOut(Format("udp session: parameter for unregistered id %" PRId64 " dropped\n", target));
      return;
    }
  }
  if (param_type == 2 && event_) event_->ShowRequest();
  boost::system::error_code ec;
  // Sends the whole datagram as received; a false result with no error means the session is
  // closed.
  if (!SendBytes(data, size, info->address, info->port, ec) && ec) DebugOut(ec.message());
}

void Udp_Session::WriteInitOk(const std::string& file_path) {
  std::string appdata = platform::app_data_folder();
  // Orvo is created before Orvo\Client.
  platform::create_folders(platform::join_path(appdata, "\\Orvo"));
  std::string folder = platform::join_path(appdata, "\\Orvo\\Client\\");
  platform::create_folders(folder);
  std::string path = folder + "initok_tv.xml";
  DebugOut(path);
  std::string text = InitOkText(file_path);
  FILE* f = fopen(path.c_str(), "wb");
  bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
  // ok also takes fclose's result, so a failed final flush counts as a failed write.
  if (f) ok = (fclose(f) == 0) && ok;
  if (!ok) DebugOut("udp session: cannot write " + path + ": " + strerror(errno) + "\n");
}

void Udp_Session::SendReturn(Command cmd, const udp::endpoint& to) {
  boost::system::error_code ec;
  // A false result without an error means closed, and nothing is logged then.
  if (!SendHeader(last_header_id_, cmd, ORVO::header::ACT_RETURN, to.address().to_v4().to_uint(),
                  to.port(), ec) &&
      ec)
    DebugOut(ec.message());
}

void Udp_Session::SendQuit(int64_t id) {
  if (std::shared_ptr<client_info> info = clients_.Find(id)) {
    boost::system::error_code ec;
    if (!SendHeader(id, ORVO::header::ORVO_QUIT, ORVO::header::ACT_SET, info->address, info->port,
                    ec) &&
        ec)
      DebugOut(ec.message());
  }
  // Removed whether or not the quit was sent, even when the id was not listed.
  clients_.Remove(id);
}

void Udp_Session::SendShow(int64_t id) {
  std::shared_ptr<client_info> info = clients_.Find(id);
  if (!info) return;
  boost::system::error_code ec;
  if (!SendHeader(id, ORVO::header::ORVO_TV_HIDEORSHOW, ORVO::header::ACT_SET, info->address,
                  info->port, ec) &&
      ec)
    throw boost::system::system_error(ec);
}

// Sends a quit to an entry the caller already holds, without looking it up or removing it.
void Udp_Session::ListQuit(int64_t id, const client_info& info) {
  boost::system::error_code ec;
  if (!SendHeader(id, ORVO::header::ORVO_QUIT, ORVO::header::ACT_SET, info.address, info.port,
                  ec) &&
      ec)
    DebugOut(ec.message());
}

void Udp_Session::Close() {
  // Taking send_mutex_ lets a send in progress finish; no send starts after the flag is set.
  std::lock_guard<std::mutex> lock(send_mutex_);
  closed_ = true;
}

void Udp_Session::CloseSocket() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  closed_ = true;
  boost::system::error_code ignored;
  // Closing aborts the pending receive, which then ends with operation_aborted.
  socket_.close(ignored);
}

bool Udp_Session::SendHeader(int64_t id, Command cmd, ORVO::header::Action act, uint32_t address,
                             uint16_t port, boost::system::error_code& ec) {
  // Cleared first, so false with an empty ec always means closed.
  ec.clear();
  std::lock_guard<std::mutex> lock(send_mutex_);
  // Checked before the header is built: after Close the message library may be shut down.
  if (closed_) return false;
  std::string bytes = WriteHeader(id, cmd, act);
  return SendLocked(bytes.data(), bytes.size(), address, port, ec);
}

bool Udp_Session::SendBytes(const uint8_t* data, size_t size, uint32_t address, uint16_t port,
                            boost::system::error_code& ec) {
  ec.clear();
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (closed_) return false;
  return SendLocked(data, size, address, port, ec);
}

// The caller must hold send_mutex_. The datagram is sent with a raw sendto on the asio socket;
// MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
bool Udp_Session::SendLocked(const void* data, size_t size, uint32_t address, uint16_t port,
                             boost::system::error_code& ec) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  int fd = socket_.native_handle();
  for (int attempt = 0;; ++attempt) {
    ssize_t n =
        ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return true;
    int err = errno;
    // An interrupted call is retried any number of times.
    if (err == EINTR) continue;
    // Asio keeps the socket non-blocking; give a full send buffer a moment, once.
    if ((err == EAGAIN || err == EWOULDBLOCK) && attempt == 0) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    // A second EAGAIN, or any other error, is returned in ec.
    ec = boost::system::error_code(err, boost::system::system_category());
    return false;
  }
}

}  // namespace SESSION
