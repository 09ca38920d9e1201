// va_stack <cache folder>
//
// Loads the engine, the proxy and the stream server from the program folder and starts them as
// the pace controller does: engine and proxy made on the process's download records, then the
// server started on the cache folder. Prints
//   proxy port <n>
//   engine port <n>
//   engine address <dotted ip>
// and runs until SIGTERM or SIGINT; then stops and destroys the server, destroys the engine and
// prints "stopped".
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core_base.h"
#include "datavault/data_vault.h"
#include "platform/library.h"
#include "proxy_base.h"
#include "stream_gate_base.h"

namespace {

using proxy_port_fn = int (*)(proxy_base*);

void* load(const char* name, const char* symbol, void** fn) {
  std::string error;
  void* lib = platform::load_library(name, &error);
  if (!lib) {
    std::fprintf(stderr, "va_stack: cannot load %s: %s\n", name, error.c_str());
    return nullptr;
  }
  *fn = platform::get_proc(lib, symbol);
  if (!*fn) std::fprintf(stderr, "va_stack: %s has no %s\n", name, symbol);
  return lib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !*argv[1]) {
    std::fprintf(stderr, "usage: va_stack <cache folder>\n");
    return 2;
  }
  std::string folder = argv[1];
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  ::mkdir(folder.c_str(), 0700);

  // The signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  DataVault* records = &DataVault::Instance();

  void* fn = nullptr;
  void* core_lib = load("\\core.dll", "create", &fn);
  if (!core_lib || !fn) return 1;
  auto core_destory = reinterpret_cast<core_destory_fn>(platform::get_proc(core_lib, "destory"));
  core_base* engine = nullptr;
  reinterpret_cast<core_create_fn>(fn)(&engine, records, nullptr);
  if (!engine) return 1;

  void* proxy_lib = load("\\proxy.dll", "create", &fn);
  if (!proxy_lib || !fn) return 1;
  proxy_base* proxy = nullptr;
  reinterpret_cast<proxy_create_fn>(fn)(&proxy, records, 0);
  auto proxy_port = reinterpret_cast<proxy_port_fn>(platform::get_proc(proxy_lib, "proxy_bound_port"));
  if (!proxy || !proxy_port || proxy_port(proxy) == 0) {
    std::fprintf(stderr, "va_stack: the proxy does not listen\n");
    return 1;
  }

  void* server_lib = load("\\streamgate.dll", "create", &fn);
  if (!server_lib || !fn) return 1;
  auto server_destory = reinterpret_cast<stream_gate_destory_fn>(platform::get_proc(server_lib, "destory"));
  stream_gate_base* server = nullptr;
  reinterpret_cast<stream_gate_create_fn>(fn)(&server, 0);
  if (!server || !server_destory) return 1;
  server->start(engine, proxy, (folder + "/").c_str(), folder.c_str());

  int ip = 0;
  short port = 0;
  engine->get_address(&ip, &port);
  in_addr a{};
  a.s_addr = uint32_t(ip);
  std::printf("proxy port %d\nengine port %u\nengine address %s\n", proxy_port(proxy),
              unsigned(uint16_t(port)), inet_ntoa(a));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);

  server->stop();
  server_destory(&server);
  platform::free_library(server_lib);
  if (core_destory) core_destory(&engine);
  platform::free_library(core_lib);
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
