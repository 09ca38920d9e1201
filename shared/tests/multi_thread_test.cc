/*
 * Checks that a multi_thread lock can be taken again by its holder, serialises four threads, and
 * is released by a guard.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/multi_thread.h"

namespace {

class Counter : public multi_thread<Counter> {
 public:
  int value = 0;
  void add_twice() {
    guard outer(this);
    add();
    add();  // re-enters the lock the caller holds
  }
  void add() {
    guard inner(this);
    ++value;
  }
};

TEST(MultiThread, ReentersAndSerialises) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) c.add_twice();
    });
  for (auto& t : threads) t.join();
  // Four threads times 10000 calls times two adds.
  EXPECT_EQ(c.value, 80000);
}

TEST(MultiThread, GuardOnNullDoesNothing) {
  Counter* none = nullptr;
  { Counter::guard g(none); }
  Counter c;
  { Counter::guard g(&c); }
  // The lock is free again: another thread can take it.
  std::atomic<bool> taken{false};
  // This would not return if the earlier guard had left the lock held.
  std::thread([&] {
    Counter::guard g(&c);
    taken = true;
  }).join();
  EXPECT_TRUE(taken);
}

}  // namespace
