/*
 * Service module for the probe. It owns one COrvoHttpServer, which is created and started on kPort
 * before the message loop and stopped and deleted after it. When an installed service is
 * registered, it also sets automatic start and the service description.
 */
#include "orvo_client_module.h"

#include "platform/scm.h"

namespace {

using namespace platform;
using namespace platform::scm;

const char kServiceName[] = "OrvoClient";
const char kAppId[] = "{9BF2EA49-9E67-4D48-AB36-7F5AA5D9A520}";
const char kExeKey[] = "OrvoClient.EXE";
const char kDescription[] = "用来判断奥沃客户端是否已经安装";

}  // namespace

COrvoClientModule::COrvoClientModule(uint32_t silence_limit_ms)
    : ServiceModule(kServiceName, kAppId, kExeKey), silence_limit_ms_(silence_limit_ms) {}

COrvoClientModule::~COrvoClientModule() { delete server_; }

HRESULT COrvoClientModule::PreMessageLoop(int show) {
  HRESULT hr = ServiceModule::PreMessageLoop(show);
  if (FAILED(hr)) return hr;
  // An S_FALSE success still starts the server and is reported as S_OK.
  if (hr == S_FALSE) hr = S_OK;
  if (!server_) {
    server_ = new COrvoHttpServer(silence_limit_ms_);
    server_->Init(kPort);  // a port in use leaves the program running without a server
  }
  return hr;
}

HRESULT COrvoClientModule::PostMessageLoop() {
  HRESULT hr = ServiceModule::PostMessageLoop();
  if (FAILED(hr)) return hr;
  // A failed base PostMessageLoop returns before this, which leaves the server to the destructor.
  if (server_) {
    server_->Term();
    delete server_;
    server_ = nullptr;
  }
  return hr;
}

HRESULT COrvoClientModule::RegisterAppId(bool service) {
  HRESULT hr = ServiceModule::RegisterAppId(service);
  if (FAILED(hr) || !service || !IsInstalled()) return hr;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!m) return HRESULT_FROM_WIN32(GetLastError());
  SC_HANDLE s = OpenServiceA(m, service_name().c_str(), SERVICE_CHANGE_CONFIG);
  if (!s) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    CloseServiceHandle(m);
    return hr;
  }
  // Neither config call's result is checked, so hr stays the base result. The display name is set
  // to the service name.
  ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, service_name().c_str());
  SERVICE_DESCRIPTIONA description;
  description.lpDescription = kDescription;
  ChangeServiceConfig2A(s, SERVICE_CONFIG_DESCRIPTION, &description);
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  return hr;
}
