/*
 * Gives every hook of a download_env that was left empty the service's default: the adapter MAC
 * lookup, a loopback port probe, the shared public-is-local flag, and the builders of the NAT
 * module, time server, tracker, log server, storage and download source. Hooks already set are
 * kept as they are.
 */
#include "module/download_env.h"

#include <unistd.h>

#include <new>

#include "module/download_source.h"
#include "peers/log_server.h"
#include "peers/nat_module.h"
#include "net/net_helpers.h"
#include "module/storage.h"
#include "peers/time_server.h"
#include "peers/tracker.h"

namespace livepeer {

// A single process-wide flag created on first use; each env completed without its own flag points
// at it.
bool& service_public_is_local() {
  static bool flag = false;
  return flag;
}

void download_env::complete() {
  if (!adapter_mac) adapter_mac = [](uint32_t ip) { return livepeer::adapter_mac(ip); };
  if (!port_taken) {
    port_taken = [](uint16_t port) {
      const socket_t s = connect_blocking(INADDR_LOOPBACK, port);
      if (s < 0) return false;
      ::close(s);
      return true;
    };
  }
  if (!public_is_local) public_is_local = &service_public_is_local();
  if (!make_nat_module) make_nat_module = [](I_nat_handler* owner) { return create_nat_module(owner); };
  if (!make_time_server) {
    make_time_server = [](const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                          I_time_data_handler* handler) {
      // These builders return null instead of throwing when memory runs out.
      return new (std::nothrow) C_time_server(ids, ip, port, tcp, handler);
    };
  }
  if (!make_tracker) {
    make_tracker = [](const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                      I_tracker_data_handler* handler) {
      return new (std::nothrow) C_tracker(ids, ip, port, tcp, handler);
    };
  }
  if (!make_log_server) {
    make_log_server = [](const std::string& address, I_tcpModule* tcp) {
      return new (std::nothrow) C_log_server(address, tcp);
    };
  }
  if (!make_storage) make_storage = [] { return create_storage(); };
  if (!make_source)
    make_source = [](const source_params& p) -> I_download_source* {
      return new (std::nothrow) C_download_source(p);
    };
}

}  // namespace livepeer
