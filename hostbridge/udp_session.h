#pragma once
// The bridge's end of the control protocol: one UDP socket on 127.0.0.1, the list of registered
// clients, the replies, the shell's callbacks and the bridge's own commands.
//
// Receive completions run one at a time through the strand, with exactly one receive
// outstanding. Sends may come from any thread (the shell's, watchers, I/O threads): they go
// through sendto on the native handle under a small mutex, which Close also takes, so that no send
// and no protobuf object is made once the session is closed.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "client_list.h"
#include "datagram.h"
#include "hostbridge_exports.h"
#include "session_event.h"

namespace SESSION {

// The text of "initok_tv.xml" for a video id (8-bit bytes as received, cut at a NUL), as a
// text-mode stream writes it: markup characters escaped, every line feed written as CR LF.
std::string InitOkText(const std::string& file_path);

class Udp_Session : public ListEvent {
 public:
  using udp = boost::asio::ip::udp;

  // Opens the socket and binds it to 127.0.0.1:port (0: a free port). Throws
  // boost::system::system_error when that fails.
  Udp_Session(boost::asio::io_context& io, uint16_t port);
  ~Udp_Session() override;
  Udp_Session(const Udp_Session&) = delete;
  Udp_Session& operator=(const Udp_Session&) = delete;

  // Set before StartReceive; the event must outlive the session.
  void SetSessionEvent(SessionEvent* event) { event_ = event; }
  void SetCallbacks(PopWndCallback pop_wnd, VaStatusCallback va_status,
                    BalloonHintCallback balloon_hint, AutoUpdateCallback auto_update);

  uint16_t LocalPort() const;
  ClientList& Clients() { return clients_; }

  void StartReceive();
  // Handles one received datagram: what a receive completion does.
  void Dispatch(const uint8_t* data, size_t size, const udp::endpoint& sender);

  // ORVO_QUIT to the client, which is dropped from the list whether or not anything was sent.
  void SendQuit(int64_t id);
  // ORVO_TV_HIDEORSHOW to the client when it is listed; a send error is thrown
  // (boost::system::system_error).
  void SendShow(int64_t id);
  void ListQuit(int64_t id, const client_info& info) override;

  // Stopping, in this order: QuitAll, Close (nothing is sent or received afterwards), and
  // CloseSocket once no I/O thread can be inside the session's socket calls.
  void QuitAll() { clients_.QuitAll(); }
  void Close();
  void CloseSocket();

 private:
  void OnReceive(const boost::system::error_code& ec, size_t bytes);
  void OnRegister(int64_t id, const udp::endpoint& sender);
  void OnParsedXml(const uint8_t* data, size_t size, int64_t target);
  void WriteInitOk(const std::string& file_path);
  void SendReturn(ORVO::header::Command cmd, const udp::endpoint& to);
  // False with `ec` clear when the session is closed (nothing sent).
  bool SendHeader(int64_t id, ORVO::header::Command cmd, ORVO::header::Action act, uint32_t address,
                  uint16_t port, boost::system::error_code& ec);
  bool SendBytes(const uint8_t* data, size_t size, uint32_t address, uint16_t port,
                 boost::system::error_code& ec);
  bool SendLocked(const void* data, size_t size, uint32_t address, uint16_t port,
                  boost::system::error_code& ec);

  // One byte more than a datagram may have, so that a longer one shows as too long.
  uint8_t buffer_[kMaxDatagram + 1];
  int64_t last_header_id_ = -1;
  ClientList clients_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  udp::socket socket_;
  udp::endpoint sender_;
  SessionEvent* event_ = nullptr;
  PopWndCallback pop_wnd_ = nullptr;
  VaStatusCallback va_status_ = nullptr;
  BalloonHintCallback balloon_hint_ = nullptr;
  AutoUpdateCallback auto_update_ = nullptr;

  std::mutex send_mutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace SESSION
