/*
 * Builds the outside addresses from their defaults, replacing each with its environment variable
 * only when that variable is set and not empty.
 */
#include "base/outside_hosts.h"

#include <cstdlib>

namespace {

void take(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  if (v && *v) value = v;
}

}  // namespace

outside_hosts outside_hosts::from_environment() {
  outside_hosts h;
  take("ORVO_CORE_INDEX_SERVER", h.index_server);
  take("ORVO_CORE_NAME_SERVER", h.name_server);
  take("ORVO_CORE_STATS_HOST", h.stats_host);
  return h;
}
