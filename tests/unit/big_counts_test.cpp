// The memory of big list counts: what it keeps, what it forgets, that small
// counts never push a big one out, and that loops may share it.

#include "reports/big_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace tarvelin {
namespace {

TEST(BigCountsTest, KeepsBigCountsAndForgetsThemWhenSmall) {
  reports::BigCounts counts;
  EXPECT_FALSE(counts.IsBig(7));
  EXPECT_FALSE(counts.IsBig(0));  // an empty slot matches no key

  counts.Note(7, true);
  counts.Note(0, true);
  counts.Note(8, false);
  EXPECT_TRUE(counts.IsBig(7));
  EXPECT_TRUE(counts.IsBig(0));
  EXPECT_FALSE(counts.IsBig(8));

  counts.Note(7, false);
  EXPECT_FALSE(counts.IsBig(7));
  EXPECT_TRUE(counts.IsBig(0));
}

// Keys that share a bucket (equal low bits): small counts among them never
// push out the big ones, however many there are, and four big ones fit.
TEST(BigCountsTest, SmallCountsNeverPushOutBigOnes) {
  reports::BigCounts counts;
  constexpr uint64_t kStride = uint64_t{1} << 20;  // a multiple of the bucket count
  for (uint64_t i = 1; i <= 4; ++i) counts.Note(i * kStride + 5, true);
  for (uint64_t i = 5; i < 5000; ++i) counts.Note(i * kStride + 5, false);
  for (uint64_t i = 1; i <= 4; ++i) EXPECT_TRUE(counts.IsBig(i * kStride + 5)) << i;
  for (uint64_t i = 5; i < 5000; ++i) ASSERT_FALSE(counts.IsBig(i * kStride + 5)) << i;

  // A fifth big one takes a slot, and the others keep theirs.
  counts.Note(9 * kStride + 5, true);
  EXPECT_TRUE(counts.IsBig(9 * kStride + 5));
  int kept = 0;
  for (uint64_t i = 1; i <= 4; ++i) kept += counts.IsBig(i * kStride + 5) ? 1 : 0;
  EXPECT_EQ(kept, 3);
}

TEST(BigCountsTest, LoopsMayShareIt) {
  reports::BigCounts counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counts, t] {
      for (uint64_t i = 0; i < 20000; ++i) {
        // Each thread owns its keys: what it noted last is what it reads.
        const uint64_t key = (i % 64) * 4 + static_cast<uint64_t>(t);
        const bool big = (i / 64) % 2 == 0;
        counts.Note(key, big);
        ASSERT_EQ(counts.IsBig(key), big);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace tarvelin
