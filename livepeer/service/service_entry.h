#pragma once
// The service's entry points: under the service manager (ServiceMain, installed under the
// service host), or inside any calling process (service_start / service_stop).
#include <cstdint>

#define LIVEPEER_EXPORT __attribute__((visibility("default")))

struct service_handle;

extern "C" {
LIVEPEER_EXPORT void ServiceMain(uint32_t argc, char** argv);
LIVEPEER_EXPORT bool ServiceInstall();
LIVEPEER_EXPORT bool ServiceUnInstall();
LIVEPEER_EXPORT bool ServiceStart();
LIVEPEER_EXPORT service_handle* service_start();
LIVEPEER_EXPORT void service_stop(service_handle* handle);
}

namespace livepeer {

constexpr const char* kServiceName = "orvo_p2p_bc";
constexpr const char* kDisplayName = "奥沃直播";
constexpr uint32_t kServiceThreadStack = 10485760;

// The control handler ServiceMain registers (visible for tests).
void service_control_handler(uint32_t control);
// The state last reported to the service manager.
uint32_t service_current_state();

}  // namespace livepeer
