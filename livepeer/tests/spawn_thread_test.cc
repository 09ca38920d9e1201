#include "net/spawn_thread.h"

#include <alloca.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace livepeer {
namespace {

struct Probe {
  std::atomic<bool> done{false};
  size_t stack = 0;
  size_t use = 0;  // bytes of stack the thread puts to use
};

unsigned report_stack(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  if (probe->use) {
    volatile char* p = static_cast<volatile char*>(alloca(probe->use));
    for (size_t i = 0; i < probe->use; i += 4096) p[i] = 1;
  }
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &probe->stack);
    pthread_attr_destroy(&attr);
  }
  probe->done = true;
  return 0;
}

bool wait_done(const Probe& p) {
  const uint32_t start = platform::GetTickCount();
  while (!p.done.load()) {
    if (platform::GetTickCount() - start > 10000) return false;
    platform::Sleep(1);
  }
  return true;
}

TEST(SpawnThread, HonoursTheStackSize) {
  // The service thread takes 10 MB, an engine's poll thread 4 MB; the default is 8 MB.
  for (size_t size : {size_t(256) << 10, size_t(4) << 20, size_t(10) << 20}) {
    SCOPED_TRACE(size);
    Probe p;
    // Beyond the 8 MB default in the 10 MB case; the rest is left to thread-local storage, which
    // sits in the same block.
    p.use = size - std::min(size / 2, size_t(1) << 20);
    EXPECT_NE(spawn_thread(&report_stack, &p, size), 0u);
    ASSERT_TRUE(wait_done(p));
    EXPECT_GE(p.stack, size);
  }
}

TEST(SpawnThread, IdsAreNonZeroAndDistinct) {
  Probe a, b;
  const uint64_t ia = spawn_thread(&report_stack, &a, 0);
  const uint64_t ib = spawn_thread(&report_stack, &b, 1);  // rounded up to the minimum
  ASSERT_TRUE(wait_done(a));
  ASSERT_TRUE(wait_done(b));
  EXPECT_NE(ia, 0u);
  EXPECT_NE(ib, 0u);
  EXPECT_NE(ia, ib);
}

TEST(SpawnThread, FailureAnswersZeroAndNeverRuns) {
  Probe p;
  // No address space holds this stack.
  EXPECT_EQ(spawn_thread(&report_stack, &p, size_t(1) << 62), 0u);
  platform::Sleep(20);
  EXPECT_FALSE(p.done.load());
  EXPECT_EQ(spawn_thread(nullptr, &p, 0), 0u);
}

}  // namespace
}  // namespace livepeer
