// Counting distinct states of random schedules in bounded memory: exactly
// up to kExactUpTo fingerprints, then as an estimate (HyperLogLog with 2^14
// registers, about 1 % standard error, 16 KiB) that continues from the
// fingerprints seen so far.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/tla_explore/fingerprint_set.h"

namespace explore {

class DistinctCounter {
 public:
  static constexpr std::uint64_t kExactUpTo = std::uint64_t{1} << 20;

  DistinctCounter();
  void add(std::uint64_t fingerprint);
  std::uint64_t count() const;
  // Whether count() is an estimate.
  bool estimated() const { return !exact_; }

 private:
  void sketch(std::uint64_t fingerprint);

  std::unique_ptr<FingerprintSet> exact_;  // until it holds kExactUpTo
  std::vector<std::uint8_t> registers_;
};

}  // namespace explore
