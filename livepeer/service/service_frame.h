#pragma once
// The top of the running service: the live stream registry and the control port, stepped by
// the service thread's cooperative loop.
#include <cstdint>

#include "net/interfaces.h"

namespace livepeer {

class I_livepeer;
class C_command_parser;

class C_service_frame : public I_controlBase {
 public:
  C_service_frame();
  ~C_service_frame() override;
  C_service_frame(const C_service_frame&) = delete;
  C_service_frame& operator=(const C_service_frame&) = delete;

  // Crash filter, RTMP server, control port. False only when no RTMP port could be bound.
  virtual bool init();
  // Steps the registry and then the control port, both every pass.
  bool step() override;

  uint16_t rtmp_port() const { return rtmp_port_; }

 private:
  uint16_t rtmp_port_ = 0;
  I_livepeer* registry_ = nullptr;        // owned
  C_command_parser* parser_ = nullptr;    // owned; null until init created it
};

}  // namespace livepeer
