#pragma once
// The local HTTP control port on 127.0.0.1:32768.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "interfaces.h"

namespace livepeer {

class I_livepeer;
class C_TcpModule;
struct control_connection;

class C_command_parser : public I_dataHandler, public I_controlBase {
 public:
  explicit C_command_parser(I_livepeer* registry);
  ~C_command_parser() override;
  C_command_parser(const C_command_parser&) = delete;
  C_command_parser& operator=(const C_command_parser&) = delete;

  // Opens the control port; its result is not looked at by the service.
  virtual bool init();
  bool step() override;

  void i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                  uint32_t local_ip, uint16_t local_port) override;
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}

  static constexpr uint16_t kPort = 32768;

 private:
  bool reply(conn_t c, const char* body, size_t len);
  void drop(conn_t c);

  I_livepeer* registry_;  // not owned
  std::unique_ptr<C_TcpModule> engine_;
  conn_t listener_ = 0;
  std::map<conn_t, std::unique_ptr<control_connection>> connections_;
  int version_ = 0;
};

// Tests replace the factory; an empty function restores the real control port.
void set_command_parser_factory(std::function<C_command_parser*(I_livepeer*)> factory);
C_command_parser* make_command_parser(I_livepeer* registry);

}  // namespace livepeer
