/*
 * Keeps the address, port and description for the engine's worker, and only when discovery
 * succeeds turns the network-order address into dotted text and asks for a UDP mapping with equal
 * external and internal ports.
 */
#include "upnp.h"

#include <arpa/inet.h>

CUPnP::CUPnP() : engine_(this) {}

CUPnP::~CUPnP() { engine_.wait_all(); }

void CUPnP::start_mapping(uint32_t ip, uint16_t port) {
  description_ = "core";
  ip_ = ip;
  port_ = port;
  engine_.start_discovery();
}

void CUPnP::remove_mapping() { engine_.start_deleting(); }

void CUPnP::on_discovery_done(bool success) {
  if (!success) return;
  char dotted[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  a.s_addr = ip_;
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  std::string port = std::to_string(port_);
  engine_.start_adding({"", port, port, "UDP", dotted, "Yes", description_});
}
