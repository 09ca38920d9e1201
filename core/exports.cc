// The library's two exports. Everything else in libcore.so stays hidden (export/core.map).
#include <exception>

#include "core.h"
#include "base/engine_globals.h"
#include "platform/log.h"

// Returns 0 when `out` is null or the engine cannot be built: a constructor exception is logged
// and leaves `*out` null. Otherwise it returns what `set_context` returns. Hosts, vault and
// context are stored in the globals before the engine is constructed.
extern "C" __attribute__((visibility("default"))) int64_t create(core_base** out, DataVault* store,
                                                                 void* context) {
  if (!out) {
    platform::debug_printf("core: create without an out pointer\n");
    return 0;
  }
  set_hosts(outside_hosts::from_environment());
  g_records.store(store);
  g_context.store(context);
  core* engine = nullptr;
  try {
    engine = new core;
  } catch (const std::exception& e) {
    platform::debug_printf("core: create failed: %s\n", e.what());
  }
  *out = engine;
  if (!engine) return 0;
  engine->node().index.start_tracker();
  engine->set_data_vault(store);
  return engine->set_context(context);
}

extern "C" __attribute__((visibility("default"))) void destory(core_base** pp) {
  // Deletes through `core`, the type that `create` built. `*pp` keeps its old value, so the caller
  // must not use it again.
  if (pp && *pp) delete static_cast<core*>(*pp);
}
