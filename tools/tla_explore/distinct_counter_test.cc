// Distinct states are counted exactly while few, then estimated in fixed
// memory within a few percent.
#include "tools/tla_explore/distinct_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace explore {
namespace {

TEST(DistinctCounterTest, CountsExactlyWhileFewAndRepeatsCountOnce) {
  DistinctCounter counter;
  for (std::uint64_t k = 0; k < 3000; ++k) {
    // The multiplier is odd, so multiplying modulo 2^64 maps different k to different
    // fingerprints: exactly 3000 of them.
    counter.add(k * 0x9E3779B97F4A7C15ULL);
    counter.add(k * 0x9E3779B97F4A7C15ULL);
  }
  EXPECT_EQ(counter.count(), 3000U);
  EXPECT_FALSE(counter.estimated());
}

TEST(DistinctCounterTest, EstimatesManyWithinAFewPercent) {
  DistinctCounter counter;
  std::mt19937_64 random(5);
  // Three times the limit, 3145728, so most fingerprints arrive after the exact set is gone.
  constexpr std::uint64_t kDistinct = DistinctCounter::kExactUpTo * 3;
  for (std::uint64_t k = 0; k < kDistinct; ++k) {
    const std::uint64_t fingerprint = random();
    counter.add(fingerprint);
    // One in four is added twice, which must not raise the estimate.
    if (k % 4 == 0) {
      counter.add(fingerprint);
    }
  }
  EXPECT_TRUE(counter.estimated());
  // Allows about 125829 either way, several times the expected error; the fixed seed makes each
  // run the same.
  EXPECT_NEAR(static_cast<double>(counter.count()), static_cast<double>(kDistinct),
              0.04 * static_cast<double>(kDistinct));
}

}  // namespace
}  // namespace explore
