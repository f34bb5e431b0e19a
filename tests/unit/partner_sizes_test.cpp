// The per-partner memory of list totals: what it returns, what it forgets,
// and that loops may share it.

#include "reports/partner_sizes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace tarvelin {
namespace {

TEST(PartnerSizesTest, ReturnsTheLastTotalOfEachPartner) {
  PartnerSizes sizes;
  EXPECT_EQ(sizes.Last(7), std::nullopt);
  EXPECT_EQ(sizes.Last(0), std::nullopt);  // an empty slot matches no partner

  sizes.Remember(7, 110000);
  sizes.Remember(8, 30);
  sizes.Remember(0, 0);
  sizes.Remember(-5, 12);
  EXPECT_EQ(sizes.Last(7), 110000);
  EXPECT_EQ(sizes.Last(8), 30);
  EXPECT_EQ(sizes.Last(0), 0);
  EXPECT_EQ(sizes.Last(-5), 12);
  EXPECT_EQ(sizes.Last(9), std::nullopt);

  sizes.Remember(7, 2);
  EXPECT_EQ(sizes.Last(7), 2);
}

TEST(PartnerSizesTest, ClampsTotalsToItsRange) {
  PartnerSizes sizes;
  sizes.Remember(1, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sizes.Last(1), int64_t{0xffffffff});
  sizes.Remember(2, -3);
  EXPECT_EQ(sizes.Last(2), 0);
}

// Many more partners than slots: each answer is either nothing or the
// partner's own total, never another partner's.
TEST(PartnerSizesTest, PartnersSharingASlotNeverSeeEachOthersTotal) {
  PartnerSizes sizes;
  constexpr int64_t kPartners = 50000;
  for (int64_t p = 0; p < kPartners; ++p) sizes.Remember(p * 4096, p);
  int found = 0;
  for (int64_t p = 0; p < kPartners; ++p) {
    const std::optional<int64_t> last = sizes.Last(p * 4096);
    if (!last) continue;
    EXPECT_EQ(*last, p);
    ++found;
  }
  EXPECT_GT(found, 0);
  // The last partner written into its slot is always there.
  EXPECT_EQ(sizes.Last((kPartners - 1) * 4096), kPartners - 1);
}

TEST(PartnerSizesTest, LoopsMayShareIt) {
  PartnerSizes sizes;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sizes, t] {
      for (int64_t i = 0; i < 20000; ++i) {
        const int64_t partner = i % 64;
        sizes.Remember(partner, partner * 10 + (t % 2));
        const std::optional<int64_t> last = sizes.Last(partner);
        ASSERT_TRUE(last.has_value());
        ASSERT_GE(*last, partner * 10);
        ASSERT_LE(*last, partner * 10 + 1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace tarvelin
