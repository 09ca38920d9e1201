#pragma once
// CUPnP: the stream server's one port mapping of the engine's UDP port (external port = internal
// port, "UDP", description "core"), asked for after gateway discovery and removed at the end.
#include <cstdint>
#include <string>

#include "port_forward_engine.h"

// What the stream server needs of a port mapper (tests put a recorder in its place).
class port_mapping {
 public:
  virtual ~port_mapping() = default;
  // ip in network byte order, port in host byte order.
  virtual void start_mapping(uint32_t ip, uint16_t port) = 0;
  virtual void remove_mapping() = 0;
};

class CUPnP : public CPortForwardEngine::IObserver, public port_mapping {
 public:
  CUPnP();
  // Waits for the workers: a removal that was asked for is done before the object goes.
  ~CUPnP() override;

  void start_mapping(uint32_t ip, uint16_t port) override;
  void remove_mapping() override;
  void on_discovery_done(bool success) override;

 private:
  std::string description_;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
  // Last: it goes first, while the fields its workers read still exist.
  CPortForwardEngine engine_;
};
