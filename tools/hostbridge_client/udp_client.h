#pragma once
// UdpClient: the client side of the bridge's control protocol. One connected UDP socket (the
// kernel drops datagrams from any other sender) and one receive thread that delivers the bridge's
// commands to the caller's event sink.
//
// The socket and the thread's state are shared between the object and the thread, so that the
// object can be destroyed from inside one of its own callbacks: the thread then finishes alone.
#include <memory>
#include <thread>

#include "hostbridge_client.h"

namespace hostbridge_client {

class UdpClient final : public I_Udp_Server {
 public:
  UdpClient();
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  bool Init(const SessionInitRecord* record) override;
  bool SendPopupWindow(const char* url) override;
  bool SendVaStatus(const VaStatusRecord* record) override;
  bool SendBalloonHint(const BalloonHintRecord* record) override;
  bool SendAutoUpdateStatus(const AutoUpdateStatusRecord* record) override;
  void Close() override;

  // Close if needed, then join the receive thread, or let it finish alone when called on it.
  void Destroy();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace hostbridge_client
