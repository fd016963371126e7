// Arrays that a search walks in random order, on 2 MiB pages when they are
// large (internal to core/deadlock).
//
// A search of a large graph touches its node and arc arrays, and its own
// working arrays, at random: with 4 KiB pages nearly every access misses the
// translation cache as well as the data caches, and a fresh working array
// takes a page fault per 4 KiB. An allocation of at least 2 MiB is therefore
// aligned to 2 MiB and advised for transparent huge pages (a hint: where the
// kernel has none to give, the pages stay small and nothing else changes).
// Smaller arrays are allocated as usual. Memory comes from operator new
// either way, so a failed allocation throws std::bad_alloc as before.
//
// Thread safety: stateless; as safe as operator new.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace core::deadlock {

template <typename T>
class LargeArrayAllocator {
 public:
  using value_type = T;

  LargeArrayAllocator() = default;
  template <typename U>
  // NOLINTNEXTLINE(google-explicit-constructor)
  LargeArrayAllocator(const LargeArrayAllocator<U>& /*unused*/) {}

  T* allocate(std::size_t count) {
    if (count > kMaxCount) {
      throw std::bad_array_new_length();
    }
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePage) {
      return static_cast<T*>(::operator new(bytes));
    }
    void* memory = ::operator new (bytes, std::align_val_t{kHugePage});
#ifdef MADV_HUGEPAGE
    // Advice only: failure leaves the memory on small pages.
    static_cast<void>(madvise(memory, bytes, MADV_HUGEPAGE));
#endif
    return static_cast<T*>(memory);
  }

  void deallocate(T* memory, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePage) {
      ::operator delete(memory);
    } else {
      ::operator delete (memory, std::align_val_t{kHugePage});
    }
  }

  friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator&) { return true; }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20U;
  static constexpr std::size_t kMaxCount = static_cast<std::size_t>(-1) / sizeof(T);
};

template <typename T>
using LargeArray = std::vector<T, LargeArrayAllocator<T>>;

}  // namespace core::deadlock
