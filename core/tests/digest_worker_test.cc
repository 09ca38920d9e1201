// The segment digest kept on the job's hashing thread: it equals the MD5 of the bytes handed over
// when they came in order from the segment's start, and is given up otherwise.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "download/digest_worker.h"
#include "shared/md5.h"

namespace {

constexpr uint32_t kUnit = 131072;
constexpr uint64_t kFrom = 4u * kUnit;  // the segment's offset

std::vector<uint8_t> bytes_of(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

TEST(DigestWorker, TheDigestIsTheMd5OfTheBytesInOrderOrNone) {
  const uint32_t units = 40;  // more than the queue holds: the producer waits for room
  const std::vector<uint8_t> data = bytes_of(size_t(units) * kUnit - 1000, 3);
  uint8_t whole[16];
  orvo::md5(data.data(), data.size(), whole);
  const uint64_t end = kFrom + data.size();
  auto size_of = [&](uint32_t k) {
    return uint32_t(std::min<uint64_t>(kUnit, data.size() - uint64_t(k) * kUnit));
  };
  // The units handed over, by index; kRestart starts the segment over at that point.
  constexpr uint32_t kRestart = ~0u;
  auto run = [&](std::vector<uint32_t> head, uint32_t next, uint32_t last) {
    for (uint32_t k = next; k < last; ++k) head.push_back(k);
    return head;
  };
  const struct {
    const char* name;
    std::vector<uint32_t> order;
    bool kept;
  } cases[] = {
      {"in order", run({}, 0, units), true},
      {"a unit twice", run({0, 1, 1}, 2, units), false},
      {"the second unit first", run({1, 0}, 2, units), false},
      {"the last unit missing", run({}, 0, units - 1), false},
      {"a restart drops what came before", run({0, 1, kRestart}, 0, units), true},
      {"a restart after a unit out of order", run({3, kRestart}, 0, units), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    digest_worker worker;
    running_digest digest;
    digest.restart(kFrom);
    for (uint32_t k : c.order) {
      if (k == kRestart)
        digest.restart(kFrom);
      else
        worker.hash(digest, kFrom + uint64_t(k) * kUnit, data.data() + size_t(k) * kUnit,
                    size_of(k));
    }
    uint8_t got[16] = {};
    ASSERT_EQ(digest.result(end, got), c.kept);
    if (c.kept) EXPECT_EQ(std::memcmp(got, whole, 16), 0);
  }
}

// The thread that hashes may still hold units when the check asks: it waits for them; units of
// several segments from two threads at once stay apart.
TEST(DigestWorker, SegmentsFedFromTwoThreadsEachGetTheirOwnDigest) {
  const std::vector<uint8_t> a = bytes_of(16 * kUnit, 5), b = bytes_of(16 * kUnit, 6);
  digest_worker worker;
  running_digest da, db;
  da.restart(0);
  db.restart(16 * kUnit);
  auto feed = [&](running_digest& d, const std::vector<uint8_t>& v, uint64_t from) {
    for (uint32_t k = 0; k < 16; ++k)
      worker.hash(d, from + uint64_t(k) * kUnit, v.data() + size_t(k) * kUnit, kUnit);
  };
  std::thread other([&] { feed(db, b, 16 * kUnit); });
  feed(da, a, 0);
  other.join();
  uint8_t got[16], want[16];
  ASSERT_TRUE(da.result(16 * kUnit, got));
  orvo::md5(a.data(), a.size(), want);
  EXPECT_EQ(std::memcmp(got, want, 16), 0);
  ASSERT_TRUE(db.result(32 * kUnit, got));
  orvo::md5(b.data(), b.size(), want);
  EXPECT_EQ(std::memcmp(got, want, 16), 0);
}

}  // namespace
