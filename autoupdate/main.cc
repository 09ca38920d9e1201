// OrvoAutoUpdate: the auto-updater the shell bridge starts as its "update" client.
//
//   OrvoAutoUpdate "ServiceIP:127.0.0.1;ServicePort:<port>;ModuleGUID:<id>;..."
//
// Exit codes: 255 (-1) for a wrong argument count, 254 (-2) when another updater runs, 0
// otherwise, also after a reported error.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "command_line.h"
#include "orvo_update_client.h"
#include "platform/log.h"

namespace {

// The client library's thread may still call into the client: the process ends without running
// the static destructors, and the client is never freed.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::string arguments;
  for (int i = 0; i < argc; ++i) arguments += std::string(argv[i]) + " ";
  platform::debug_printf("%s", arguments.c_str());
  platform::debug_printf("\r\n");
  if (argc != 2) {
    platform::debug_printf("参数无效!\r\n");
    finish(-1);
  }
  OrvoAutoUpdate::OrvoUpdateClient* client = nullptr;
  try {
    OrvoAutoUpdate::CommandLine line = OrvoAutoUpdate::ParseCommandLine(argv[1]);
    platform::debug_printf("IP: [%s] Port: [%s] ModuleID: [%s]", line.service_ip.c_str(),
                           line.service_port.c_str(), line.module_guid.c_str());
    platform::debug_printf("Create a update instance\r\n");
    client = new OrvoAutoUpdate::OrvoUpdateClient(
        line.service_ip, OrvoAutoUpdate::ReadPort(line.service_port), line.module_guid);
    client->CreateSession();
    if (client->another_instance()) {
      platform::debug_printf("the update instance have exist!\r\n");
      client->Release();
      finish(-2);
    }
    platform::debug_printf("Start update :\r\n");
    client->StartUpdate();
    client->Release();
  } catch (const std::exception& e) {
    platform::debug_printf("%s", e.what());
    if (client) client->Release();
  }
  finish(0);
}
