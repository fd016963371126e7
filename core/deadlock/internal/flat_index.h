// An index from 64-bit keys to 32-bit slots of the wait-for graph's arrays:
// open addressing with linear probing in one contiguous table of at least
// twice as many slots as entries, so a look-up takes expected constant time
// and touches one or two cache lines. Erasing shifts the entries behind the
// erased one back, so the table never holds tombstones. It only grows, and
// only where its owner can tell in advance (insert, reserve).
//
// Thread safety: none; serialised by the owner, like the whole detector.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace core::deadlock {

class FlatIndex {
 public:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  // Returns the value stored under `key`, or kAbsent.
  [[nodiscard]] std::uint32_t find(std::uint64_t key) const {
    if (size_ == 0) {
      return kAbsent;
    }
    for (std::size_t slot = home(key);; slot = next(slot)) {
      const Slot& s = slots_[slot];
      if (s.value == kAbsent) {
        return kAbsent;
      }
      if (s.key == key) {
        return s.value;
      }
    }
  }

  // REQUIRES: `key` is absent and `value` is not kAbsent. Allocates only
  // when no room was reserved; a failed allocation changes nothing.
  void insert(std::uint64_t key, std::uint32_t value) {
    reserve(size_ + 1);
    place(key, value);
    ++size_;
  }

  // Makes room for `count` entries in all, so that inserting up to that many
  // allocates nothing. A failed allocation changes nothing.
  void reserve(std::size_t count) {
    unsigned bits = bits_;
    while (2 * count > (std::size_t{1} << bits)) {
      bits = std::max(bits + 1, 4U);
    }
    if (bits != bits_) {
      rehash(bits);
    }
  }

  // Removes `key`; nothing happens when it is absent.
  void erase(std::uint64_t key) {
    if (size_ == 0) {
      return;
    }
    std::size_t hole = home(key);
    while (slots_[hole].key != key || slots_[hole].value == kAbsent) {
      if (slots_[hole].value == kAbsent) {
        return;
      }
      hole = next(hole);
    }
    // Every entry behind the hole that may not sit before its home moves
    // into the hole, which then moves on to where that entry was.
    for (std::size_t slot = next(hole); slots_[slot].value != kAbsent; slot = next(slot)) {
      const std::size_t want = home(slots_[slot].key);
      const bool homeAfterHole =
          hole <= slot ? (want > hole && want <= slot) : (want > hole || want <= slot);
      if (!homeAfterHole) {
        slots_[hole] = slots_[slot];
        hole = slot;
      }
    }
    slots_[hole].value = kAbsent;
    --size_;
  }

  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = kAbsent;  // kAbsent: an empty slot
  };

  // Fibonacci hashing: the top bits of the key times 2^64 / phi.
  [[nodiscard]] std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64U - bits_));
  }
  [[nodiscard]] std::size_t next(std::size_t slot) const {
    return (slot + 1) & (slots_.size() - 1);
  }

  void place(std::uint64_t key, std::uint32_t value) {
    std::size_t slot = home(key);
    while (slots_[slot].value != kAbsent) {
      slot = next(slot);
    }
    slots_[slot] = {key, value};
  }

  // Moves every entry into a new table of 2^bits slots, made before the
  // old one is touched.
  void rehash(unsigned bits) {
    std::vector<Slot> old(std::size_t{1} << bits);
    old.swap(slots_);
    bits_ = bits;
    for (const Slot& s : old) {
      if (s.value != kAbsent) {
        place(s.key, s.value);
      }
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, or none
  std::size_t size_ = 0;
  unsigned bits_ = 0;  // log2 of slots_.size()
};

}  // namespace core::deadlock
