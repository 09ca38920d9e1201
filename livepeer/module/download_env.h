#pragma once
// Everything a download module takes from its surroundings, in one object that tests replace
// piece by piece. An empty member stands for the real thing.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "net/interfaces.h"
#include "net/stream_ids.h"

namespace platform {
class Clock;
}

namespace livepeer {

class C_log_server;
class C_time_server;
class C_tracker;
class I_nat_handler;
class I_nat_module;
class I_storage;
class I_download_source;
struct source_params;
class I_time_data_handler;
class I_tracker_data_handler;

struct download_env {
  // Ticks and Unix seconds; null: the process clock.
  platform::Clock* clock = nullptr;
  // The draw for lan_rank; empty: a generator seeded with the construction tick.
  std::function<uint32_t()> random;
  // The 6-byte hardware address (in 8 bytes) of the adapter that holds an IPv4 address.
  std::function<std::array<uint8_t, 8>(uint32_t ip)> adapter_mac;
  // True when a blocking connect to 127.0.0.1:port succeeds (someone listens there).
  std::function<bool(uint16_t port)> port_taken;
  // The service-wide flag "a time server once saw our local address"; null: the process's own.
  bool* public_is_local = nullptr;

  std::function<I_nat_module*(I_nat_handler* owner)> make_nat_module;
  std::function<C_time_server*(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                               I_time_data_handler* handler)>
      make_time_server;
  std::function<C_tracker*(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                           I_tracker_data_handler* handler)>
      make_tracker;
  std::function<C_log_server*(const std::string& address, I_tcpModule* tcp)> make_log_server;
  std::function<I_storage*()> make_storage;
  std::function<I_download_source*(const source_params& params)> make_source;

  // Fills every empty member with the real thing.
  void complete();
};

// The process's own "public == local" flag.
bool& service_public_is_local();

}  // namespace livepeer
