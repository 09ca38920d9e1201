// libproxy.so: `create` as the pace controller calls it, and `proxy_bound_port` for the tests and
// the stack driver. The objects belong to the library; the system never destroys its proxy.
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "proxy.h"

namespace {

std::mutex g_mutex;
std::vector<std::unique_ptr<proxy_stand_in::proxy>>& objects() {
  static std::vector<std::unique_ptr<proxy_stand_in::proxy>> list;
  return list;
}

}  // namespace

// The records store is not used.
extern "C" __attribute__((visibility("default"))) proxy_base* create(proxy_base** out, DataVault*, int) {
  proxy_stand_in::proxy* p = nullptr;
  try {
    p = new proxy_stand_in::proxy(proxy_stand_in::proxy::port_from_environment());
    std::lock_guard<std::mutex> lock(g_mutex);
    objects().emplace_back(p);
  } catch (const std::exception&) {
    p = nullptr;
  }
  if (out) *out = p;
  return p;
}

// The port the proxy listens on; 0 when it could not listen.
extern "C" __attribute__((visibility("default"))) int proxy_bound_port(proxy_base* p) {
  return p ? static_cast<proxy_stand_in::proxy*>(p)->bound_port() : 0;
}
