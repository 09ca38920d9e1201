/*
 * Starts a pthread with an optional stack size (zero keeps the default) and detached state, and
 * writes its id to out only when every step succeeds.
 */
#include "platform/thread.h"

namespace platform {

bool start_thread(pthread_t* out, size_t stack_size, void* (*fn)(void*), void* arg, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = true;
  if (stack_size != 0 && pthread_attr_setstacksize(&attr, stack_size) != 0) ok = false;
  if (ok && detached && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) ok = false;
  pthread_t tid;
  if (ok && pthread_create(&tid, &attr, fn, arg) != 0) ok = false;
  pthread_attr_destroy(&attr);
  if (ok && out) *out = tid;
  return ok;
}

}  // namespace platform
