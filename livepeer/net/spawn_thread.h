#pragma once
// Starts a detached thread with a chosen stack size. The service thread, the self-update worker
// and an engine's own poll thread need more (or a known amount of) stack than the default.
#include <cstddef>
#include <cstdint>

namespace livepeer {

using thread_proc = unsigned (*)(void* arg);

// Runs fn(arg) on a new detached thread with `stack_size` bytes of stack (0: the default) and a
// 64 KiB alternate signal stack.
// Returns a non-zero thread id, or 0 when the thread could not be started (fn is then never
// called). The thread cannot be joined: whoever must wait for it uses a flag or counter.
uint64_t spawn_thread(thread_proc fn, void* arg, size_t stack_size);

}  // namespace livepeer
