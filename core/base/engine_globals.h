#pragma once
// The library's globals: the records store and the caller's context (stored, never used), set by
// `create` and the engine's setters, and the outside servers' addresses, read once by `create`.
// Each loaded copy of the library has its own.
#include <atomic>
#include <mutex>
#include <string>

#include "base/outside_hosts.h"

class DataVault;

extern std::atomic<DataVault*> g_records;
extern std::atomic<void*> g_context;

// A copy of the current addresses (taken under a lock: tests replace them while reports run).
outside_hosts current_hosts();
void set_hosts(const outside_hosts& hosts);
