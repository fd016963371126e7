// A per-thread cache of freed record blocks, for the records that every
// transaction makes and frees (its Transaction with the shared count around
// it, and the key index's entries of the keys it writes). Internal to the
// component (not installed).
//
// A block freed on a thread is kept, up to a few dozen, for the next record
// of the same type that thread makes, so a thread running short
// transactions one after another reuses one block instead of going to the
// allocator twice per transaction. Blocks beyond the cache, of other sizes,
// or freed after the thread's cache has gone (at thread exit) go back to
// operator delete; a thread's cache is emptied when the thread ends. The
// cache is on in every build, the sanitizers' included, so that their
// tests run the code that releases use. Under AddressSanitizer a cached
// block is poisoned for as long as it waits in the cache (but for the link
// to the next one, which only the cache reads), so any use of a record
// after its last owner let it go is reported until the block is handed out
// again.
//
// Thread safety: each thread has its own cache; a block may be freed on any
// thread.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "core/mvcc/internal/address_sanitizer.h"

namespace core::mvcc {

template <typename T>
class RecordPoolAllocator {
 public:
  using value_type = T;

  RecordPoolAllocator() = default;
  template <typename U>
  RecordPoolAllocator(const RecordPoolAllocator<U>& /*other*/) noexcept {}  // NOLINT

  T* allocate(std::size_t count) {
    if (count == 1) {
      if (void* const block = cache().take()) {
        return static_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }

  void deallocate(T* block, std::size_t count) noexcept {
    if (count == 1 && cache().keep(block)) {
      return;
    }
    ::operator delete(block);
  }

  friend bool operator==(const RecordPoolAllocator& /*a*/, const RecordPoolAllocator& /*b*/) {
    return true;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static_assert(sizeof(T) >= sizeof(FreeBlock) && alignof(T) >= alignof(FreeBlock));

  // A thread's cache. Its state is trivially destructible, so it stays
  // readable for the whole of the thread's exit, after every destructor;
  // the drain, registered with the first block kept, empties it and closes
  // it, so blocks freed later in the exit go to the allocator.
  class Cache {
   public:
    void* take() {
      if (head_ == nullptr) {
        return nullptr;
      }
      FreeBlock* const block = head_;
      head_ = block->next;
      --count_;
      unpoison(block, sizeof(T));
      return block;
    }

    bool keep(void* block) {
      if (closed_ || count_ >= kCapacity) {
        return false;
      }
      if (!drainRegistered_) {
        drainRegistered_ = true;
        thread_local Drain drain;  // constructed here once, destroyed at thread exit
      }
      head_ = ::new (block) FreeBlock{head_};
      ++count_;
      poison(static_cast<char*>(block) + sizeof(FreeBlock), sizeof(T) - sizeof(FreeBlock));
      return true;
    }

   private:
    struct Drain {
      Drain() = default;
      Drain(const Drain&) = delete;
      Drain& operator=(const Drain&) = delete;
      ~Drain() { cache().close(); }
    };

    static void poison([[maybe_unused]] void* at, [[maybe_unused]] std::size_t size) {
#ifdef CORE_MVCC_ADDRESS_SANITIZER
      ASAN_POISON_MEMORY_REGION(at, size);
#endif
    }
    static void unpoison([[maybe_unused]] void* at, [[maybe_unused]] std::size_t size) {
#ifdef CORE_MVCC_ADDRESS_SANITIZER
      ASAN_UNPOISON_MEMORY_REGION(at, size);
#endif
    }

    void close() {
      closed_ = true;
      while (head_ != nullptr) {
        FreeBlock* const next = head_->next;
        unpoison(head_, sizeof(T));
        ::operator delete(static_cast<void*>(head_));
        head_ = next;
      }
      count_ = 0;
    }

    static constexpr std::size_t kCapacity = 32;
    FreeBlock* head_ = nullptr;
    std::size_t count_ = 0;
    bool drainRegistered_ = false;
    bool closed_ = false;
  };
  static_assert(std::is_trivially_destructible_v<Cache>);

  static Cache& cache() {
    // Constant-initialised and never destroyed: no guard on the hot path.
    thread_local constinit Cache perThread;
    return perThread;
  }
};

}  // namespace core::mvcc
