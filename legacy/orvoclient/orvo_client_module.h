#pragma once
// COrvoClientModule: the probe program's service module. Registered with "/Service" it is the
// service "OrvoClient" (automatic start, errors ignored); run as that service or as a plain
// process, it opens the probe server on 127.0.0.1:35682 before its message loop and closes it
// after.
#include <cstdint>

#include "orvo_http_server.h"
#include "platform/service_module.h"

class COrvoClientModule : public platform::ServiceModule {
 public:
  static constexpr uint16_t kPort = 35682;

  explicit COrvoClientModule(uint32_t silence_limit_ms = COrvoHttpServer::kSilenceLimitMs);
  ~COrvoClientModule() override;

  platform::HRESULT PreMessageLoop(int show) override;
  platform::HRESULT PostMessageLoop() override;
  platform::HRESULT RegisterAppId(bool service) override;

 private:
  const uint32_t silence_limit_ms_;
  COrvoHttpServer* server_ = nullptr;  // the running server, owned
};
