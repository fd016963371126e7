/*
 * Spreads fingerprints over 1024 linear-probing tables, each under its own lock, so that threads
 * inserting into different shards do not wait for each other. An insert picks its shard by the
 * high bits, grows that shard first if it is nearly full, then probes from the low bits. The
 * totals over the shards are atomics, as no shard's lock covers them.
 */
#include "tools/tla_explore/fingerprint_set.h"

namespace explore {
namespace {

constexpr unsigned kShardBits = 10;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;
constexpr std::size_t kFirstSlots = 256;

// 0 marks a free slot, so the fingerprint 0 is stored as 1.
std::uint64_t stored(std::uint64_t fingerprint) { return fingerprint == 0 ? 1 : fingerprint; }

// The shard takes the high bits, the slot the low ones: they are
// independent bits of one hash.
std::size_t shardOf(std::uint64_t fingerprint) {
  return static_cast<std::size_t>(fingerprint >> (64 - kShardBits));
}

// Needs a power-of-two table with a free slot, or the probe would never end. With 256 slots, the
// value 0x1FF starts at slot 255 and wraps to 0.
bool place(std::vector<std::uint64_t>& slots, std::uint64_t value) {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t k = static_cast<std::size_t>(value) & mask;; k = (k + 1) & mask) {
    if (slots[k] == value) {
      return false;
    }
    if (slots[k] == 0) {
      slots[k] = value;
      return true;
    }
  }
}

}  // namespace

FingerprintSet::FingerprintSet() : shards_(std::make_unique<Shard[]>(kShards)) {
  for (std::size_t k = 0; k < kShards; ++k) {
    shards_[k].slots.assign(kFirstSlots, 0);
  }
  bytes_ = kShards * kFirstSlots * sizeof(std::uint64_t);
}

void FingerprintSet::grow(Shard& shard) {
  std::vector<std::uint64_t> larger(shard.slots.size() * 2, 0);
  for (std::uint64_t value : shard.slots) {
    if (value != 0) {
      place(larger, value);
    }
  }
  // Doubling adds as many slots as the old table had, so this must read the size before the swap.
  bytes_ += shard.slots.size() * sizeof(std::uint64_t);
  shard.slots.swap(larger);
}

bool FingerprintSet::insert(std::uint64_t fingerprint) {
  const std::uint64_t value = stored(fingerprint);
  Shard& shard = shards_[shardOf(value)];
  const std::scoped_lock locked(shard.lock);
  // Keeps the free slot place() relies on: 256 slots take 204 values, and the next insert grows
  // the table first (205 * 5 > 1024), even if it proves a duplicate.
  if ((shard.used + 1) * 5 > shard.slots.size() * 4) {
    grow(shard);
  }
  if (!place(shard.slots, value)) {
    return false;
  }
  ++shard.used;
  size_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace explore
