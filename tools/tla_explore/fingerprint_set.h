// A set of 64-bit state fingerprints in flat open-addressing tables: eight
// bytes a slot, filled to at most 80 %, split into shards that each grow on
// their own (so no resize doubles the whole set at once) and each have a
// lock, so that workers insert at once with little contention.
//
// Two states with one fingerprint count as one: at 10^8 states the chance
// of any such collision is about 3 in 10^4.
//
// Thread safety: insert() may be called from many threads at once; size()
// and bytes() read counters that other threads may be changing, so they are
// exact only when no insert runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace explore {

class FingerprintSet {
 public:
  FingerprintSet();
  FingerprintSet(const FingerprintSet&) = delete;
  FingerprintSet& operator=(const FingerprintSet&) = delete;

  // Adds fingerprint; false when it was there already.
  bool insert(std::uint64_t fingerprint);
  std::uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  // Bytes the tables take.
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  struct Shard {
    std::mutex lock;  // guards slots and used
    std::vector<std::uint64_t> slots;
    std::size_t used = 0;
  };
  void grow(Shard& shard);

  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace explore
