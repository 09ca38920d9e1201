/*
 * Tests a queue of pointers. Used from one thread, it keeps FIFO order, refuses null and answers
 * null when empty. Under four producers and four consumers, each pushed pointer comes out exactly
 * once.
 */
#include "net/lockfree_queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace livepeer {
namespace {

TEST(LockfreeQueue, SingleThreadKeepsOrderAndRefusesNull) {
  lockfree_queue q;
  EXPECT_EQ(q.pop(), nullptr);
  EXPECT_FALSE(q.push(nullptr));
  std::vector<int> items(lockfree_queue::kSlots);
  // All kSlots items are accepted, and pops return them in push order.
  for (int& i : items) ASSERT_TRUE(q.push(&i));
  for (int& i : items) EXPECT_EQ(q.pop(), &i);
  EXPECT_EQ(q.pop(), nullptr);
  // Left in the queue at destruction: freed with it (the leak checker watches).
  for (int k = 0; k < 3 * lockfree_queue::kSlots; ++k) q.push(&items[0]);
}

TEST(LockfreeQueue, FourProducersFourConsumersDeliverEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 50000;
  constexpr int kTotal = kProducers * kPerProducer;
  lockfree_queue q;
  std::vector<char> items(kTotal);
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> popped{0};
  std::atomic<bool> give_up{false};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.push(&items[p * kPerProducer + i]));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (popped.load() < kTotal && !give_up.load()) {
        if (void* item = q.pop()) {
          // Every item is a distinct byte of items, so its offset from items.data() indexes its
          // counter in seen.
          seen[static_cast<char*>(item) - items.data()].fetch_add(1);
          popped.fetch_add(1);
        }
      }
    });
  }
  const uint32_t start = platform::GetTickCount();
  while (popped.load() < kTotal && platform::GetTickCount() - start < 60000) platform::Sleep(5);
  // Releases consumers that would otherwise spin forever if an item were lost.
  give_up = true;
  for (auto& t : threads) t.join();

  ASSERT_EQ(popped.load(), kTotal);
  int wrong = 0;
  for (auto& s : seen) wrong += s.load() != 1;
  EXPECT_EQ(wrong, 0) << "items lost or delivered twice";
  EXPECT_EQ(q.pop(), nullptr);
}

}  // namespace
}  // namespace livepeer
