// libLogKeeper.so: our stand-in for the outside logging library ("LogKeeper.dll").
#include "log_keeper.h"

extern "C" __attribute__((visibility("default"))) CLogOutputManager* create(CLogOutputManager** out) {
  // One object for the process; never freed, as callers keep it without owning it.
  static CLogOutputManager* const manager = new CLogOutputManager;
  if (out) *out = manager;
  return manager;
}
