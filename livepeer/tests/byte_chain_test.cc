/*
 * Checks byte_chain, a byte queue with appends at the back and peek, consume and discard at the
 * front, against a std::deque holding the same bytes. A seeded random run mixes appends and reads
 * of many sizes, compares contents and sizes after every step, and clears both every 5000 steps. A
 * second test covers an empty chain and moves.
 */
#include "net/byte_chain.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace livepeer {
namespace {

// The first n bytes of the model, or all of them when it holds fewer.
std::vector<uint8_t> front_of(const std::deque<uint8_t>& model, size_t n) {
  return std::vector<uint8_t>(model.begin(), model.begin() + long(std::min(n, model.size())));
}

// Random appends (small ones that compact the tail, large ones that span several nodes) and
// random reads, compared byte for byte with a plain deque.
TEST(ByteChain, RandomOperationsMatchDeque) {
  std::mt19937 rng(12345);
  byte_chain chain;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    int op = int(rng() % 5);
    // One step in four uses up to 4999 bytes and the rest up to 699, so both small and large sizes
    // occur; n can be 0.
    uint32_t n = rng() % 4 == 0 ? rng() % 5000 : rng() % 700;
    if (op <= 1) {
      std::vector<uint8_t> data(n);
      // Bytes count up modulo 256, so a lost, repeated or reordered byte shows as a mismatch.
      for (uint8_t& b : data) b = next++;
      ASSERT_TRUE(chain.append(data.data(), n));
      model.insert(model.end(), data.begin(), data.end());
    } else if (op == 2) {
      std::vector<uint8_t> out(n + 1, 0xEE);
      ASSERT_EQ(chain.peek(out.data(), n), std::min<size_t>(n, model.size()));
      out.resize(std::min<size_t>(n, model.size()));
      ASSERT_EQ(out, front_of(model, n));
    } else if (op == 3) {
      std::vector<uint8_t> out(n);
      uint32_t got = chain.consume(n, out.data());
      ASSERT_EQ(got, std::min<size_t>(n, model.size()));
      out.resize(got);
      ASSERT_EQ(out, front_of(model, n));
      model.erase(model.begin(), model.begin() + got);
    } else {
      uint32_t got = chain.discard(n);
      ASSERT_EQ(got, std::min<size_t>(n, model.size()));
      model.erase(model.begin(), model.begin() + got);
    }
    ASSERT_EQ(chain.size(), model.size()) << "step " << step;
    if (step % 5000 == 4999) {
      chain.clear();
      model.clear();
    }
  }
}

TEST(ByteChain, EmptyChainAndMoves) {
  byte_chain chain;
  uint8_t buf[4] = {9, 9, 9, 9};
  EXPECT_EQ(chain.peek(buf, 4), 0u);
  EXPECT_EQ(chain.consume(4, buf), 0u);
  EXPECT_EQ(chain.discard(4), 0u);
  EXPECT_TRUE(chain.append("", 0));
  EXPECT_TRUE(chain.empty());

  ASSERT_TRUE(chain.append("abcdef", 6));
  byte_chain moved(std::move(chain));
  EXPECT_EQ(chain.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from chain is empty
  EXPECT_EQ(moved.size(), 6u);
  // A moved-from chain still takes new bytes, and move assignment then replaces them; the six
  // bytes read back show the data survived both moves.
  ASSERT_TRUE(chain.append("xy", 2));
  chain = std::move(moved);
  char out[7] = {};
  EXPECT_EQ(chain.consume(6, out), 6u);
  EXPECT_STREQ(out, "abcdef");
}

}  // namespace
}  // namespace livepeer
