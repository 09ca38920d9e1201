#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "upload_objects.h"

namespace {

// Counts the objects alive, so that a test can see every one freed.
struct Counted {
  static int alive;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
int Counted::alive = 0;

using Pool = std_tool_lib::CDoubleList<Counted, CThreadLock>;

Pool::Item* take(Pool& pool) {
  std::lock_guard<CThreadLock> lock(pool.lock());
  return pool.take();
}

TEST(Pools, GivenBackItemsAreTakenAgain) {
  CDataGroup pool;
  DataItem* a;
  DataItem* b;
  DataItem* c;
  {
    std::lock_guard<CThreadLock> lock(pool.lock());
    a = pool.take();
    b = pool.take();
    c = pool.take();
  }
  ASSERT_TRUE(a && b && c);
  pool.give_back(a);
  pool.give_back(c);
  std::lock_guard<CThreadLock> lock(pool.lock());
  DataItem* again = pool.take();
  EXPECT_TRUE(again == a || again == c);
  EXPECT_EQ(pool.made(), 3u);
  EXPECT_EQ(pool.busy_count(), 2u);
  EXPECT_EQ(pool.free_count(), 1u);
}

TEST(Pools, MoveAllFreeThenFreeAllDeletesEveryObjectEverMade) {
  {
    Pool pool;
    Pool::Item* first = take(pool);
    take(pool);
    pool.give_back(first);
    take(pool);
    take(pool);
    std::lock_guard<CThreadLock> lock(pool.lock());  // the recursive lock: give_back takes it again
    EXPECT_EQ(pool.made(), 3u);
    pool.move_all_free();
    EXPECT_EQ(pool.busy_count(), 0u);
    EXPECT_EQ(pool.free_count(), 3u);
    Pool::Item* reused = pool.take();
    EXPECT_EQ(pool.made(), 3u) << "a freed item was not reused";
    pool.give_back(reused);
    pool.free_all();
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(pool.free_count() + pool.busy_count(), 0u);
    take(pool);  // the pool goes on after free_all; its destructor frees this one
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Pools, AnItemGivenBackTwiceIsHandedOutOnce) {
  Pool pool;
  Pool::Item* item = take(pool);
  pool.give_back(item);
  // Debug builds stop at the assertion; others do nothing.
  EXPECT_DEBUG_DEATH(pool.give_back(item), "not taken");
  Pool other;
  Pool::Item* foreign = take(other);
  EXPECT_DEBUG_DEATH(pool.give_back(foreign), "not taken");
  std::lock_guard<CThreadLock> lock(pool.lock());
  EXPECT_EQ(pool.free_count(), 1u);
  Pool::Item* x = pool.take();
  Pool::Item* y = pool.take();
  EXPECT_NE(x, y);
}

// Rounds that each take some items and give them all back: the pool holds as many objects as the
// biggest round, and the peak since a reset is the round's own.
TEST(Pools, APoolGrowsOnlyToTheMostLentAtOnce) {
  Pool pool;
  const struct {
    size_t taken, made;
  } rounds[] = {{3, 3}, {1, 3}, {5, 5}, {2, 5}, {5, 5}};
  for (const auto& r : rounds) {
    {
      std::lock_guard<CThreadLock> lock(pool.lock());
      pool.reset_peak();
    }
    std::vector<Pool::Item*> items;
    for (size_t i = 0; i < r.taken; ++i) items.push_back(take(pool));
    for (Pool::Item* i : items) pool.give_back(i);
    std::lock_guard<CThreadLock> lock(pool.lock());
    EXPECT_EQ(pool.peak(), r.taken);
    EXPECT_EQ(pool.made(), r.made) << "after a round of " << r.taken;
    EXPECT_EQ(pool.free_count(), r.made);
    EXPECT_EQ(pool.busy_count(), 0u);
  }
  // Items still lent when the peak is reset count in the next one.
  Pool::Item* kept = take(pool);
  std::lock_guard<CThreadLock> lock(pool.lock());
  pool.reset_peak();
  EXPECT_EQ(pool.peak(), 1u);
  pool.take();
  EXPECT_EQ(pool.peak(), 2u);
  pool.give_back(kept);
}

TEST(Pools, TaskResetGivesBackItsPacketsAndClosesItsFile) {
  CDataGroup packets;
  CTaskGroup tasks;
  TaskItem* task;
  {
    std::lock_guard<CThreadLock> lock(tasks.lock());
    task = tasks.take();
  }
  CTask& t = *task->object();
  EXPECT_EQ(t.file, -1);
  EXPECT_EQ(t.reply_kind, 1u);
  {
    std::lock_guard<CThreadLock> lock(packets.lock());
    for (int i = 0; i < 3; ++i) t.in_flight.push_back(packets.take());
  }
  t.in_flight_count = 3;
  t.file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = t.file;
  t.remote_path = u"a/b";
  t.state = 4;
  t.failed = 1;
  t.failure_code = 7;
  t.eof = 1;
  reset_task(t);
  EXPECT_EQ(packets.busy_count(), 0u);
  EXPECT_EQ(packets.free_count(), 3u);
  EXPECT_TRUE(t.in_flight.empty());
  EXPECT_EQ(t.in_flight_count, 0u);
  EXPECT_EQ(t.file, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file was left open";
  EXPECT_TRUE(t.remote_path.empty());
  EXPECT_EQ(t.state, 0u);
  EXPECT_EQ(t.failed, 0u);
  EXPECT_EQ(t.eof, 0u);
  tasks.give_back(task);
}

}  // namespace
