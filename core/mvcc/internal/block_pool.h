// A pool of fixed-size blocks carved out of large slabs, for the records
// that the manager keeps one of per live key (a version with its shared
// count). Internal to the component (not installed).
//
// The general-purpose allocator puts a header before every block and rounds
// it up: 112 bytes for a 96-byte version, which a million keys pay a
// million times. Here a block is exactly its type's size, cut from a slab
// of some 64 KiB, and goes back to a free list when its last owner lets it
// go, for the next record of the same type. A thread takes and gives blocks
// through a small list of its own and moves them to and from the pool's
// shared list in batches, under the pool's lock, so that a version made on
// one thread and freed on another (a reader's handle) costs no lock most of
// the time. The pool keeps its slabs for the life of the process: memory
// that held a million versions holds the next million, and is not given
// back to the system. Under AddressSanitizer a free block is poisoned (but
// for the link to the next one), so a use of a record after its last owner
// let it go is reported until the block is handed out again.
//
// Thread safety: any thread may take and give blocks; a block may be given
// back on another thread than took it.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define CORE_MVCC_BLOCK_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_MVCC_BLOCK_POOL_POISON 1
#endif
#endif
#ifdef CORE_MVCC_BLOCK_POOL_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace core::mvcc {

template <typename T>
class BlockPoolAllocator {
 public:
  using value_type = T;

  BlockPoolAllocator() = default;
  template <typename U>
  BlockPoolAllocator(const BlockPoolAllocator<U>& /*other*/) noexcept {}  // NOLINT

  T* allocate(std::size_t count) {
    if (count != 1) {
      return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    return static_cast<T*>(local().take());
  }

  void deallocate(T* block, std::size_t count) noexcept {
    if (count != 1) {
      ::operator delete(block);
      return;
    }
    local().give(block);
  }

  friend bool operator==(const BlockPoolAllocator& /*a*/, const BlockPoolAllocator& /*b*/) {
    return true;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  // Blocks of a slab, rounded so that each one is aligned for T and for the
  // link it holds while free.
  static constexpr std::size_t kAlign = alignof(T) > alignof(FreeBlock) ? alignof(T)
                                                                        : alignof(FreeBlock);
  static constexpr std::size_t kBlock =
      ((sizeof(T) > sizeof(FreeBlock) ? sizeof(T) : sizeof(FreeBlock)) + kAlign - 1) / kAlign *
      kAlign;
  static constexpr std::size_t kSlabBytes = 64 * 1024 - 64;  // leaves room for the allocator's own
  static constexpr std::size_t kPerSlab = kSlabBytes / kBlock;
  // Blocks moved between a thread's list and the shared one at a time; a
  // thread keeps at most twice as many.
  static constexpr std::size_t kBatch = 64;
  static_assert(kAlign <= alignof(std::max_align_t));
  static_assert(kPerSlab >= kBatch);

  static void poison([[maybe_unused]] FreeBlock* block) {
#ifdef CORE_MVCC_BLOCK_POOL_POISON
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(FreeBlock),
                              kBlock - sizeof(FreeBlock));
#endif
  }
  static void unpoison([[maybe_unused]] FreeBlock* block) {
#ifdef CORE_MVCC_BLOCK_POOL_POISON
    ASAN_UNPOISON_MEMORY_REGION(block, kBlock);
#endif
  }

  // The shared list and the slabs. Made once and never destroyed, so that
  // a record freed during the process's exit, after every destructor, still
  // has somewhere to go.
  class Shared {
   public:
    // Moves up to kBatch free blocks onto `head`; returns how many. Throws
    // std::bad_alloc, moving none, when a new slab cannot be had.
    std::size_t refill(FreeBlock*& head) {
      const std::lock_guard<std::mutex> guard(lock_);
      if (free_ == nullptr) {
        carveSlab();
      }
      std::size_t moved = 0;
      while (free_ != nullptr && moved < kBatch) {
        FreeBlock* const block = free_;
        free_ = block->next;
        block->next = head;
        head = block;
        ++moved;
      }
      return moved;
    }

    // Takes back the blocks of the list from `first` to `last`.
    void takeBack(FreeBlock* first, FreeBlock* last) noexcept {
      const std::lock_guard<std::mutex> guard(lock_);
      last->next = free_;
      free_ = first;
    }

   private:
    void carveSlab() {
      if (slabs_.size() == slabs_.capacity()) {
        slabs_.reserve(slabs_.empty() ? 16 : slabs_.size() * 2);
      }
      auto* const slab = static_cast<unsigned char*>(::operator new(kPerSlab* kBlock));
      slabs_.push_back(slab);
      for (std::size_t at = kPerSlab; at > 0; --at) {
        auto* const block = ::new (slab + (at - 1) * kBlock) FreeBlock{free_};
        poison(block);
        free_ = block;
      }
    }

    std::mutex lock_;
    FreeBlock* free_ = nullptr;
    std::vector<unsigned char*> slabs_;  // kept for the life of the process
  };

  static Shared& shared() {
    static Shared* const pool = new Shared();  // NOLINT(cppcoreguidelines-owning-memory)
    return *pool;
  }

  // A thread's list. Its state is trivially destructible, so it stays usable
  // for the whole of the thread's exit; the drain, registered with the first
  // block the thread holds in its list, gives its blocks back and closes it, so blocks
  // freed later in the exit go straight to the shared list.
  class Local {
   public:
    void* take() {
      if (head_ == nullptr) {
        count_ = shared().refill(head_);
        if (closed_) {
          // The thread is exiting: it keeps none of them.
          FreeBlock* const block = head_;
          head_ = nullptr;
          if (block->next != nullptr) {
            spillAll(block->next);
          }
          count_ = 0;
          unpoison(block);
          return block;
        }
        registerDrain();
      }
      FreeBlock* const block = head_;
      head_ = block->next;
      --count_;
      unpoison(block);
      return block;
    }

    void give(void* memory) noexcept {
      auto* const block = ::new (memory) FreeBlock{head_};
      poison(block);
      if (closed_) {
        shared().takeBack(block, block);
        return;
      }
      registerDrain();  // a thread may only ever give blocks
      head_ = block;
      ++count_;
      if (count_ >= 2 * kBatch) {
        spill(kBatch);
      }
    }

   private:
    struct Drain {
      Drain() = default;
      Drain(const Drain&) = delete;
      Drain& operator=(const Drain&) = delete;
      ~Drain() { local().close(); }
    };

    void registerDrain() {
      if (!drainRegistered_) {
        drainRegistered_ = true;
        thread_local Drain drain;  // constructed here once, destroyed at thread exit
      }
    }

    // Gives the first `count` blocks of the list back to the shared one.
    void spill(std::size_t count) noexcept {
      FreeBlock* const first = head_;
      FreeBlock* last = first;
      for (std::size_t at = 1; at < count; ++at) {
        last = last->next;
      }
      head_ = last->next;
      count_ -= count;
      shared().takeBack(first, last);
    }

    static void spillAll(FreeBlock* first) noexcept {
      FreeBlock* last = first;
      while (last->next != nullptr) {
        last = last->next;
      }
      shared().takeBack(first, last);
    }

    void close() noexcept {
      closed_ = true;
      if (count_ > 0) {
        spill(count_);
      }
    }

    FreeBlock* head_ = nullptr;
    std::size_t count_ = 0;
    bool drainRegistered_ = false;
    bool closed_ = false;
  };

  static Local& local() {
    // Constant-initialised and never destroyed: no guard on the hot path.
    thread_local constinit Local perThread;
    return perThread;
  }
};

}  // namespace core::mvcc
