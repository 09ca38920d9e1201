/*
 * Defines the records and context pointers, and the outside addresses, which are read and replaced
 * only as whole copies under one mutex.
 */
#include "base/engine_globals.h"

std::atomic<DataVault*> g_records{nullptr};
std::atomic<void*> g_context{nullptr};

namespace {

std::mutex g_hosts_mutex;
outside_hosts g_hosts;

}  // namespace

outside_hosts current_hosts() {
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  return g_hosts;
}

void set_hosts(const outside_hosts& hosts) {
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  g_hosts = hosts;
}
