// Runs the service's UPnP gateway alone, as the registry would: made from the environment's
// settings (ORVO_LIVE_UPNP_PROBE, ORVO_LIVE_UPNP_REPORT_HOST), asked to map TCP port 20800 and
// stepped on this thread. Standard output, one line each:
//   external <a.b.c.d>       the router's external address, once it is known (or changes)
//   mapped <handle> <port>   the gateway's notice for the mapping
//   unmapped <handle>        after a line on standard input
//   stopped                  after SIGTERM or SIGINT, once the gateway is destroyed
// What the service itself prints goes to standard error.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "net/net_helpers.h"
#include "peers/upnp_gateway.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

class printer : public livepeer::I_upnp_handler {
 public:
  void on_port_mapped(livepeer::upnp_mapping_t mapping, uint16_t port, bool ok) override {
    if (!ok) return;
    std::printf("mapped %u %u\n", mapping, port);
    std::fflush(stdout);
  }
};

// True once a whole line (or the end) came in on standard input; never waits.
bool line_on_stdin(bool& open) {
  if (!open) return false;
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n <= 0) {
      open = false;
      return false;
    }
    if (c == '\n') return true;
  }
}

}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  platform::set_log_sink([](platform::LogChannel, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  });

  std::unique_ptr<livepeer::I_upnp_gateway> gateway(livepeer::create_upnp_gateway());
  if (!gateway) return 1;
  printer handler;
  livepeer::upnp_mapping_t mapping = gateway->map_port(20800, 1, &handler);
  uint32_t external = 0;
  bool stdin_open = true;
  while (!g_stop) {
    const bool work = gateway->step();
    if (gateway->external_ip() != external) {
      external = gateway->external_ip();
      std::printf("external %s\n", livepeer::dotted_quad_text(external).c_str());
      std::fflush(stdout);
    }
    if (line_on_stdin(stdin_open) && mapping) {
      gateway->unmap_port(mapping);
      std::printf("unmapped %u\n", mapping);
      std::fflush(stdout);
      mapping = 0;
    }
    if (!work) platform::Sleep(1);
  }
  gateway.reset();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
