/*
 * Checks the checksum functions against fixed values and against each other. The table form serves
 * as the reference for the one-buffer and the side-by-side forms. On a machine without the CPU
 * instruction both sides of those comparisons run the table, so only the fixed values then test
 * independently.
 */
#include "core/wal/internal/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace core::wal::internal {
namespace {

TEST(Crc32cTest, KnownValuesOfTheCastagnoliPolynomial) {
  const char* digits = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(digits);
  EXPECT_EQ(crc32cExtend(0, bytes, 9), 0xE3069283U);
  EXPECT_EQ(crc32cPortable(0, bytes, 9), 0xE3069283U);
  const std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(crc32cExtend(0, zeros.data(), zeros.size()), 0x8A9136AAU);
}

TEST(Crc32cTest, TheCpuAndTableFormsAgreeOnEveryLengthAndSplit) {
  // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) {
    b = static_cast<std::uint8_t>(random());
  }
  for (std::size_t size = 0; size <= data.size(); ++size) {
    const auto whole = crc32cPortable(0, data.data(), size);
    ASSERT_EQ(crc32cExtend(0, data.data(), size), whole) << size;
    // The split is at a third: 300 bytes become 100 and 200. Sizes below 3 give an empty first
    // part, whose checksum must be 0 for the chain to hold.
    const auto half = size / 3;
    ASSERT_EQ(crc32cExtend(crc32cExtend(0, data.data(), half), data.data() + half, size - half),
              whole)
        << size;
  }
}

TEST(Crc32cTest, SideBySideGivesEachBuffersOwnChecksum) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> data(400);
  for (auto& b : data) {
    b = static_cast<std::uint8_t>(random());
  }
  // Lanes of equal and unequal lengths, shorter than a word, empty, and one
  // lane alone.
  const std::vector<std::vector<std::size_t>> cases = {
      {84, 84, 84, 84}, {84, 3, 200, 17}, {0, 8, 9, 64}, {5}, {100, 0}, {7, 7, 7}};
  for (const auto& sizes : cases) {
    std::vector<const std::uint8_t*> lanes;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      // Lanes start 13 bytes apart, so they overlap but differ in content and alignment, and a
      // result stored in the wrong lane shows up.
      lanes.push_back(data.data() + 13 * k);
    }
    std::vector<std::uint32_t> out(sizes.size());
    crc32cSideBySide(lanes.data(), sizes.data(), sizes.size(), out.data());
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      EXPECT_EQ(out[k], crc32cPortable(0, lanes[k], sizes[k])) << sizes[k];
    }
  }
}

}  // namespace
}  // namespace core::wal::internal
