#include "net/spawn_thread.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <new>

#include "platform/exception_filter.h"
#include "platform/thread.h"

namespace livepeer {
namespace {

struct start_block {
  void* arg;
  thread_proc fn;
};

std::atomic<uint64_t> g_next_thread_id{1};

void* thread_entry(void* p) {
  auto* block = static_cast<start_block*>(p);
  void* arg = block->arg;
  thread_proc fn = block->fn;
  delete block;
  // So that the crash filter can still run when this thread overflows its stack.
  platform::use_alternate_stack();
  fn(arg);
  return nullptr;
}

}  // namespace

uint64_t spawn_thread(thread_proc fn, void* arg, size_t stack_size) {
  if (!fn) return 0;
  // Windows rounds a small stack up instead of refusing it.
  if (stack_size != 0 && stack_size < size_t(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
  auto* block = new (std::nothrow) start_block{arg, fn};
  if (!block) return 0;
  if (!platform::start_thread(nullptr, stack_size, &thread_entry, block, true)) {
    delete block;
    return 0;
  }
  return g_next_thread_id.fetch_add(1);
}

}  // namespace livepeer
