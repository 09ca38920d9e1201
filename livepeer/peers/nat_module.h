#pragma once
// The NAT-aware TCP engine of one download module. Every socket of the module and of its server
// clients runs through it: it is an I_tcpModule over an inner engine, and it also decides how a
// given peer is reached: directly, at its LAN address, at its UPnP mapping, or through the brokers
// (after the NAT type test has told our own type). Sockets the broker connector obtains reach the
// owner like the inner engine's connects and accepts.
#include <cstdint>
#include <functional>
#include <memory>

#include "net/interfaces.h"
#include "net/tcp_module.h"
#include "peers/peer_id.h"
#include "peers/peer_record.h"

namespace livepeer {

// The NAT-test server and the broker (host order addresses). In memory only.
struct nat_servers {
  uint32_t dts_ip = 0;
  uint16_t dts_port = 0;
  uint32_t broker_ip = 0;
  uint16_t broker_port = 0;
};

class I_nat_handler : public I_dataHandler {
 public:
  // The NAT type test found the letter ('P', 'S', 'U', 'F', 'I' or 'R').
  virtual void on_nat_type(char letter) = 0;
};

class I_nat_module : public I_tcpModule {
 public:
  // Keeps the addresses and builds the own record: nat_type 'U' behind NAT, else 'R'.
  virtual bool init(const peer_id& own, uint32_t public_ip, uint32_t local_ip,
                    const nat_servers& servers, bool behind_nat) = 0;
  virtual bool set_addresses(const peer_id& own, const nat_servers& servers, bool behind_nat) = 0;
  // Starts a connect to the peer; the result arrives through the owner's i_onConnect with `ctx`.
  // 0 when the peer cannot be reached.
  virtual conn_t connect_peer(const peer_record& peer, void* ctx, uint32_t timeout_ms) = 0;
  // Bytes handed to send() for `c` that its socket has not taken yet; 0 for an unknown handle.
  virtual uint64_t queued_bytes(conn_t c) const = 0;
};

// Where a peer is reached without a broker, seen from `own_public_ip`: its public address when it
// is not behind NAT, its local address on the same public address, its mapped port when UPnP
// maps it on a gateway that owns its public address. False when only the broker can help.
bool direct_address(const peer_record& peer, uint32_t own_public_ip, uint32_t* ip, uint16_t* port);

class I_nat_test;

// The parts a NAT module is made of; empty factories stand for the real ones.
struct nat_module_parts {
  tcp_module_factory inner;      // the engine of the owner's own connections
  tcp_module_factory connector;  // the broker connector's engine (a port-sharing one)
  std::function<std::unique_ptr<I_nat_test>()> test;  // the NAT type test
  uint16_t udp_first = 12345;  // the connector's UDP socket takes the first free port of these
  uint16_t udp_last = 13344;
};

// The engines are created started (no thread of their own) and polled by poll(). Null when
// memory runs out. The owner must outlive the module.
I_nat_module* create_nat_module(I_nat_handler* owner);
I_nat_module* create_nat_module(I_nat_handler* owner, nat_module_parts parts);

}  // namespace livepeer
