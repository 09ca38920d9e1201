#pragma once
// Threads with an explicit stack size (std::thread cannot set one).
#include <pthread.h>
#include <cstddef>

namespace platform {

// Starts fn(arg) on a new thread with the given stack size (0: the default). When `detached`,
// the thread cleans up after itself and *out may be null. Returns false when it could not start.
bool start_thread(pthread_t* out, size_t stack_size, void* (*fn)(void*), void* arg, bool detached);

}  // namespace platform
